/*
 * Keeps each waiting receipt as a numbered file and tracks how many are pending. Add writes an
 * entry in the form that SerializeSpooledReceipt defines, and Recover reads it back through
 * ParseSpooledReceipt; Remove or SetAside then ends it. One mutex guards the pending count and the
 * next number. Recover belongs before the first Add: it overwrites the count and moves the next
 * number past those found in the folder.
 */
#include "receipts/PrintSpool.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "support/CodePage.h"
#include "support/Log.h"

namespace varnelle {

namespace {

constexpr const char* kHeader = "VarnelleReceipt 1\n";
constexpr const char* kEntrySuffix = ".rcp";
constexpr size_t kNameDigits = 12;
constexpr qint64 kLargestEntry = 1 << 20;  // a request body is at most 1 MiB

using Field = std::pair<const char*, std::string Receipt::*>;
// The order of these rows is the order in the file. Writer and parser both walk this table, so a
// row added, renamed or moved makes entries already on disk fail to parse.
constexpr std::array<Field, 10> kFields{{
    {"Arrived", &Receipt::Arrived},
    {"Title", &Receipt::Title},
    {"JFXM", &Receipt::JFXM},
    {"TelNo", &Receipt::TelNo},
    {"PayMoney", &Receipt::PayMoney},
    {"TelName", &Receipt::TelName},
    {"RestMoney", &Receipt::RestMoney},
    {"BillMemo", &Receipt::BillMemo},
    {"Adress", &Receipt::Adress},
    {"typ", &Receipt::typ},
}};

QString PathOf(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

void LogSpool(const std::string& utf8) { WriteLog(" PrintSpool - " + Utf8ToLocal(utf8)); }

// "000000000017.rcp": the entry's number; 0 for any other name.
unsigned long long NumberOf(const QString& fileName) {
    // Only the first twelve characters are read, so "000000000017.rcp.failed" also gives 17.
    // Recover relies on this to keep the numbers of files set aside out of use.
    if (fileName.size() < static_cast<qsizetype>(kNameDigits)) return 0;
    const QByteArray digits = fileName.left(kNameDigits).toLatin1();
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

bool IsEntryName(const QString& fileName) {
    // Twelve digits and the four characters of ".rcp" make 16. Number 0 is refused because
    // NumberOf also returns it for a failure.
    return fileName.size() == static_cast<qsizetype>(kNameDigits + 4) &&
           fileName.endsWith(QLatin1String(kEntrySuffix)) && NumberOf(fileName) != 0;
}

void Rename(const QString& from, const QString& to) {
    // QFile::rename does not overwrite, so an earlier file under the target name has to go first.
    QFile::remove(to);
    if (!QFile::rename(from, to)) LogSpool("无法把 " + from.toStdString() + " 改名为 " + to.toStdString());
}

}  // namespace

std::string SerializeSpooledReceipt(const Receipt& receipt) {
    std::string out = kHeader;
    // The length before each value lets it hold line feeds or be empty: a Title of "AB" becomes
    // "Title 2\nAB\n", an empty one "Title 0\n\n".
    for (const auto& [name, member] : kFields) {
        const std::string& value = receipt.*member;
        out += name;
        out += ' ';
        out += std::to_string(value.size());
        out += '\n';
        out += value;
        out += '\n';
    }
    return out;
}

Receipt ParseSpooledReceipt(const std::string& bytes) {
    if (!bytes.starts_with(kHeader)) throw std::runtime_error("不是待打印单据文件");
    Receipt receipt;
    size_t at = std::char_traits<char>::length(kHeader);
    for (const auto& [name, member] : kFields) {
        const std::string label = std::string(name) + ' ';
        const size_t eol = bytes.find('\n', at);
        if (eol == std::string::npos || bytes.compare(at, label.size(), label) != 0)
            throw std::runtime_error(std::string("缺少字段 ") + name);
        size_t length = 0;
        const char* first = bytes.data() + at + label.size();
        const char* last = bytes.data() + eol;
        const auto [end, ec] = std::from_chars(first, last, length);
        // The length is held against the bytes left before it is subtracted from them, so the
        // unsigned difference cannot wrap. The value must also be followed by its own line feed.
        // For "Title 2\nAB\n" at offset 0, eol is 7, the value starts at 8 and the next field at
        // 11.
        if (ec != std::errc() || end != last || first == last || length > bytes.size() - eol - 1 ||
            bytes.size() - eol - 1 - length < 1 || bytes[eol + 1 + length] != '\n')
            throw std::runtime_error(std::string("字段 ") + name + " 的长度不对");
        receipt.*member = bytes.substr(eol + 1, length);
        at = eol + 1 + length + 1;
    }
    if (at != bytes.size()) throw std::runtime_error("字段之后还有多余的内容");
    return receipt;
}

TPrintSpool::TPrintSpool(std::string folder, size_t capacity)
    : folder_(std::move(folder)), capacity_(capacity) {
    if (!folder_.empty() && folder_.back() != '/' && folder_.back() != '\\') folder_ += '/';
    if (!QDir().mkpath(PathOf(folder_))) LogSpool("无法建立待打印单据文件夹 " + LocalToUtf8(folder_));
}

std::vector<TSpooledReceipt> TPrintSpool::Recover() {
    std::lock_guard lock(lock_);
    const QDir dir(PathOf(folder_));
    std::vector<TSpooledReceipt> entries;
    for (const QString& fileName : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        // Done before any file is skipped, so files set aside count too: with 17 waiting and 20
        // failed, the next number is 21. The zero padding makes the listing by name run in numeric
        // order.
        next_ = std::max(next_, NumberOf(fileName) + 1);
        if (fileName.endsWith(QLatin1String(".bad")) || fileName.endsWith(QLatin1String(".failed"))) continue;
        const QString path = dir.filePath(fileName);
        std::string why;
        if (IsEntryName(fileName)) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                why = file.errorString().toStdString();
            } else if (file.size() > kLargestEntry) {
                why = "文件过大";
            } else {
                try {
                    entries.push_back(
                        {fileName.toStdString(), ParseSpooledReceipt(file.readAll().toStdString())});
                    continue;
                } catch (const std::exception& e) {
                    why = e.what();
                }
            }
        } else {
            why = "不是待打印单据";  // a foreign file, or one left half-written by a crash
        }
        LogSpool(fileName.toStdString() + " 无法读取（" + why + "），已改名为 " + fileName.toStdString() +
                 ".bad");
        Rename(path, path + QLatin1String(".bad"));
    }
    // May exceed the capacity; Add then answers Full until enough entries have been released.
    pending_ = entries.size();
    return entries;
}

TPrintSpool::TAddResult TPrintSpool::Add(const Receipt& receipt, TSpooledReceipt& entry) {
    std::lock_guard lock(lock_);
    if (pending_ >= capacity_) return TAddResult::Full;
    entry.receipt = receipt;
    entry.name.clear();
    // Counted before the write, because a receipt that could not be written still waits to print
    // and is released later like the others.
    ++pending_;
    char name[32];
    std::snprintf(name, sizeof name, "%0*llu%s", static_cast<int>(kNameDigits), next_++, kEntrySuffix);
    QSaveFile file(PathOf(folder_) + QLatin1String(name));
    const std::string bytes = SerializeSpooledReceipt(receipt);
    // QSaveFile writes beside the entry, flushes it to the disk and renames: an entry is whole or absent.
    if (file.open(QIODevice::WriteOnly) &&
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size()) &&
        file.commit()) {
        // Set only after the commit. An empty name tells Remove and SetAside that there is no file
        // to touch.
        entry.name = name;
        return TAddResult::Spooled;
    }
    LogSpool(std::string("无法写入待打印单据 ") + name + "：" + file.errorString().toStdString());
    return TAddResult::NotWritten;
}

void TPrintSpool::Release(const TSpooledReceipt&) {
    // The caller holds lock_, which is not recursive, so it must not be taken again here. The test
    // keeps the unsigned count from wrapping below zero.
    if (pending_ > 0) --pending_;
}

void TPrintSpool::Remove(const TSpooledReceipt& entry) {
    std::lock_guard lock(lock_);
    Release(entry);
    // The count has already dropped even if the deletion fails; a file left behind is picked up by
    // the next Recover.
    if (!entry.name.empty() && !QFile::remove(PathOf(folder_ + entry.name)))
        LogSpool("无法删除已打印的单据 " + entry.name);
}

void TPrintSpool::SetAside(const TSpooledReceipt& entry) {
    std::lock_guard lock(lock_);
    Release(entry);
    if (!entry.name.empty()) Rename(PathOf(folder_ + entry.name), PathOf(folder_ + entry.name + ".failed"));
}

}  // namespace varnelle
