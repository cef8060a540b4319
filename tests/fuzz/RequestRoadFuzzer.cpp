// The request road from raw bytes on the socket to the reply: HTTP parsing with the endpoint's
// limits, RequestText, callback and td, the masked log text, the command and the envelope.
// Properties: the masked text never shows a secret's value to a lookup, and the reply is always
// one line of script whose JSON carries the command's texts exactly, in well-formed UTF-8.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "domain/CommandHost.h"
#include "endpoint/CommandTable.h"
#include "support/ParamLookup.h"
#include "endpoint/ReplyEnvelope.h"
#include "endpoint/RequestDecoding.h"
#include "reliability/ReplyScript.h"
#include "support/CodePage.h"

namespace {

namespace http = boost::beast::http;

void Require(bool condition) {
    if (!condition) std::abort();
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// Readers that hand back whatever card text the input carries, and a host that records.
struct Host final : varnelle::ICommandHost, varnelle::ICardReaderA, varnelle::ICardReaderB {
    std::string card;
    std::string saved;
    std::string link;

    int ReadCyCard(std::string& msg, std::string& otherinfo) override {
        msg = card;
        otherinfo = card.substr(0, card.size() / 2);
        return 0;
    }
    int WriteCyCard(const std::string& requestText) override { return static_cast<int>(requestText.size() % 7) - 3; }
    void Release() override {}
    int ReadSqbCard(std::string& msg, std::string& otherinfo, std::string& cardmes) override {
        msg = card;
        otherinfo = varnelle::ExtractDelimited("<ReadFileParameter>0|", card, '|');
        cardmes = card.substr(card.size() / 3);
        return -1;
    }
    int WriteSqbCard(const std::string&) override { return 0; }
    void CloseReader() override {}
    varnelle::ICardReaderA& ElecReader() override { return *this; }
    varnelle::ICardReaderB& YhReader() override { return *this; }
    void RequestReceiptPrint(const varnelle::Receipt&) override {}
    void SaveUserNo(const std::string& value) override { saved = value; }
    void OpenLink(const std::string& l) override { link = l; }
};

constexpr std::array<std::string_view, 7> kSecrets = {"certPwd", "limitPwd", "extPwd", "key1",
                                                      "key2",    "key3",     "key4"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The terminals' code page: every local text crosses a real conversion.
    varnelle::SetLocalCodePageForTesting("GBK");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varnelle::fuzz::Input in(data, size);
    Host host;
    host.card = std::string(in.Next());
    const varnelle::fuzz::Exact wire(in.Rest());

    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(wire.view().data(), wire.view().size()), ec);
    if (ec && ec != http::error::need_more) return 0;
    if (!parser.is_header_done()) return 0;

    const auto& message = parser.get();
    const std::string_view method(message.method_string().data(), message.method_string().size());
    if (!SameIgnoringCase(method, "GET") && !SameIgnoringCase(method, "POST") && !SameIgnoringCase(method, "HEAD"))
        return 0;
    varnelle::HttpRequest request;
    request.method = method;
    request.target = std::string_view(message.target().data(), message.target().size());
    const auto type = message[http::field::content_type];
    request.contentType = std::string_view(type.data(), type.size());
    request.body = message.body();

    const std::string requestText = varnelle::BuildRequestText(request);
    const std::string callback = varnelle::GetParamValue(requestText, "callback");
    const std::string td = varnelle::GetParamValue(requestText, "td");

    const std::string logged = varnelle::RequestLogText(request, requestText);
    const bool cut = logged.size() > varnelle::kLoggedRequestLimit;
    // What follows the cut is the note of its size alone.
    Require(!cut || logged.compare(varnelle::kLoggedRequestLimit, 2, " [") == 0);
    const std::string masked = cut ? logged.substr(0, varnelle::kLoggedRequestLimit) : logged;
    for (std::string_view secret : kSecrets) {
        const std::string shown = varnelle::GetParamValue(masked, secret);
        // Wherever a lookup of the log text lands, it finds the mask (at the cut, a part of it),
        // never a value.
        Require(shown.empty() || shown == "***" || (cut && shown.find_first_not_of('*') == std::string::npos));
    }

    varnelle::ReplyValues values;
    try {
        varnelle::RunCommand(td, requestText, values, host);
    } catch (...) {
        return 0;
    }
    Require(host.link.find_first_of("\r\n") == std::string::npos);

    const std::string reply = varnelle::ReplyEnvelope(callback, values);
    const auto parsed = varnelle::testing::ParseReplyScript(reply);
    Require(parsed.has_value());
    Require(parsed->callback == (varnelle::IsScriptName(callback) ? callback : std::string()));
    Require(parsed->code == values.code);
    Require(parsed->msg == varnelle::LocalToUtf8(values.msg));
    Require(parsed->otherinfo == varnelle::LocalToUtf8(values.otherinfo));
    Require(parsed->cardmes == varnelle::LocalToUtf8(values.cardmes));
    Require(varnelle::IsWellFormedUtf8(parsed->msg) && varnelle::IsWellFormedUtf8(parsed->otherinfo) &&
            varnelle::IsWellFormedUtf8(parsed->cardmes));
    return 0;
}
