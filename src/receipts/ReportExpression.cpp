/*
 * Evaluates the expressions written in a report's texts and formats the results for display.
 * ExpandBrackets cuts a text at its brackets and hands the contents of each to a callback,
 * SplitInlineFormat separates an expression from a trailing format, EvaluateExpression computes
 * it, and ApplyDisplayFormat turns the result into its printed form. Evaluation asks the caller's
 * resolver for the whole text first and runs TParser only when that gives nothing. The parser
 * computes while it reads and builds no tree, so its sole state is a position in the text.
 * Failures inside it travel as TFail and end as an empty optional in EvaluateExpression.
 */
#include "receipts/ReportExpression.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <vector>

namespace varnelle {

namespace {

// An intermediate result. The text is filled for numbers too, so string functions can take any
// value; the flag tells a computed number or numeric literal from text that merely looks like one,
// which decides what "+" does.
struct TValue {
    QString text;
    bool number = false;
    double n = 0;

    static TValue Text(QString s) { return TValue{std::move(s), false, 0}; }
    // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3", not
    // "0.30000000000000004". An infinite or NaN result has an empty text.
    static TValue Number(double v) {
        return TValue{std::isfinite(v) ? QString::number(v, 'g', 15) : QString(), true, v};
    }
    // Text counts as a number when the whole of it, blanks at the ends aside, parses with a
    // decimal point. "1,5" and the empty text do not.
    bool AsNumber(double& v) const {
        if (number) {
            v = n;
            return true;
        }
        bool ok = false;
        v = text.trimmed().toDouble(&ok);
        return ok;
    }
    // The numeric reading goes first, so "0" and "0.0" are false. Otherwise the empty text and
    // "false" in any case are false, and other text, even "no", is true.
    bool Truth() const {
        double v = 0;
        if (AsNumber(v)) return v != 0;
        return !text.isEmpty() && text.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
    }
};

// Thrown for syntax errors, unknown names, division by zero and non-numeric operands alike; it
// carries no detail because the caller learns just that there is no value.
class TFail {};

// Recursive descent over the expression's characters; any surprise throws TFail.
class TParser {
public:
    // The parser keeps references to the text and the resolver, so both must outlive it. The depth
    // rises by one for each bracket evaluated as an expression of its own, and level 17 fails,
    // which bounds that recursion.
    TParser(const QString& s, const TNameResolver& resolve, int depth) : s_(s), resolve_(resolve), depth_(depth) {
        if (depth_ > 16) throw TFail();
    }

    // Text left after a complete expression is an error: "1 2" fails instead of yielding 1.
    TValue Whole() {
        TValue v = Or();
        Blank();
        if (i_ != s_.size()) throw TFail();
        return v;
    }

private:
    void Blank() {
        while (i_ < s_.size() && s_[i_].isSpace()) ++i_;
    }
    // Consumes the operator if it comes next. On a mismatch only blanks have been passed, so
    // callers can try one operator after another from the same place.
    bool Eat(const char* op) {
        Blank();
        const QLatin1String o(op);
        if (s_.mid(i_, o.size()).compare(o, Qt::CaseInsensitive) != 0) return false;
        // Word operators end at a word boundary.
        if (QChar(o.back()).isLetter() && i_ + o.size() < s_.size() && s_[i_ + o.size()].isLetterOrNumber()) return false;
        i_ += o.size();
        return true;
    }

    // The lowest precedence level; each level calls the next tighter one for its operands. The
    // right side is parsed even when the left already decides, because the position has to move
    // past it, so an unknown name there still fails the expression. The result is the number 1 or
    // 0.
    TValue Or() {
        TValue v = And();
        while (Eat("or")) {
            const TValue r = And();
            v = TValue::Number(v.Truth() || r.Truth());
        }
        return v;
    }
    TValue And() {
        TValue v = Compare();
        while (Eat("and")) {
            const TValue r = Compare();
            v = TValue::Number(v.Truth() && r.Truth());
        }
        return v;
    }
    // Takes at most one comparison: in "1 < 2 < 3" the second "<" is left over and the expression
    // fails.
    TValue Compare() {
        TValue a = Sum();
        // Two-character operators stand before their one-character beginnings; with "<" first,
        // "<=" would match as "<" and leave a stray "=" behind.
        static const char* const ops[] = {"<>", "<=", ">=", "=", "<", ">"};
        for (const char* op : ops) {
            if (!Eat(op)) continue;
            const TValue b = Sum();
            double x = 0, y = 0;
            int c = 0;
            // Numeric order applies when both sides read as numbers, so field values "10" and "9"
            // compare as 10 > 9, where text order would put "10" first. Otherwise the comparison
            // is textual and case-sensitive.
            if (a.AsNumber(x) && b.AsNumber(y))
                c = x < y ? -1 : x > y ? 1 : 0;
            else
                c = QString::compare(a.text, b.text);
            const QLatin1String o(op);
            const bool r = o == QLatin1String("=")    ? c == 0
                           : o == QLatin1String("<>") ? c != 0
                           : o == QLatin1String("<")  ? c < 0
                           : o == QLatin1String(">")  ? c > 0
                           : o == QLatin1String("<=") ? c <= 0
                                                      : c >= 0;
            return TValue::Number(r);
        }
        return a;
    }
    TValue Sum() {
        TValue v = Product();
        for (;;) {
            if (Eat("+")) {
                const TValue r = Product();
                double x = 0, y = 0;
                // Adds when both sides read as numbers and at least one is a real number, else
                // joins the texts. A field holding "5" plus 1 gives 6, while two fields holding
                // "5" give "55", since resolved values arrive as text.
                v = v.AsNumber(x) && r.AsNumber(y) && (v.number || r.number) ? TValue::Number(x + y)
                                                                           : TValue::Text(v.text + r.text);
            } else if (Eat("-")) {
                // The loop makes the operators group from the left: 10 - 3 - 2 is 5. Unlike "+", a
                // minus has no text meaning, so a non-numeric side fails.
                v = TValue::Number(Num(v) - Num(Product()));
            } else {
                return v;
            }
        }
    }
    TValue Product() {
        TValue v = Unary();
        for (;;) {
            if (Eat("*")) {
                v = TValue::Number(Num(v) * Num(Unary()));
            } else if (Eat("/")) {
                const double d = Num(Unary());
                // A zero divisor fails the whole expression, so no infinity is passed on as a
                // value.
                if (d == 0) throw TFail();
                v = TValue::Number(Num(v) / d);
            } else {
                return v;
            }
        }
    }
    // Signs and "not" bind tighter than every binary operator: "not a = b" reads as "(not a) = b".
    // Each calls Unary again, so "--5" is 5.
    TValue Unary() {
        if (Eat("-")) return TValue::Number(-Num(Unary()));
        if (Eat("not")) return TValue::Number(!Unary().Truth());
        return Primary();
    }
    static double Num(const TValue& v) {
        double x = 0;
        if (!v.AsNumber(x)) throw TFail();
        return x;
    }

    TValue Primary() {
        Blank();
        if (i_ >= s_.size()) throw TFail();
        const QChar c = s_[i_];
        if (c == QLatin1Char('(')) {
            ++i_;
            TValue v = Or();
            if (!Eat(")")) throw TFail();
            return v;
        }
        // The position moves past the closing bracket before the contents are evaluated, since a
        // nested parser works on its own copy of them and cannot advance this one.
        if (c == QLatin1Char('[')) {
            const qsizetype close = Matching(i_);
            if (close < 0) throw TFail();
            const QString inner = s_.mid(i_ + 1, close - i_ - 1);
            i_ = close + 1;
            return Evaluate(inner);
        }
        if (c == QLatin1Char('\'')) {
            QString out;
            ++i_;
            for (;;) {
                if (i_ >= s_.size()) throw TFail();
                if (s_[i_] == QLatin1Char('\'')) {
                    // A doubled quote stands for one quote character, so 'it''s' yields it's; a
                    // single one ends the literal. Running out of text before that fails.
                    if (i_ + 1 < s_.size() && s_[i_ + 1] == QLatin1Char('\'')) {
                        out += QLatin1Char('\'');
                        i_ += 2;
                        continue;
                    }
                    ++i_;
                    return TValue::Text(out);
                }
                out += s_[i_++];
            }
        }
        if (c.isDigit()) {
            // Digits and points are taken greedily and checked as a whole, so "1.2.3" fails in the
            // conversion instead of being split.
            const qsizetype start = i_;
            while (i_ < s_.size() && (s_[i_].isDigit() || s_[i_] == QLatin1Char('.'))) ++i_;
            bool ok = false;
            const double v = s_.mid(start, i_ - start).toDouble(&ok);
            if (!ok) throw TFail();
            return TValue::Number(v);
        }
        if (c.isLetter() || c == QLatin1Char('_') || c == QLatin1Char('"')) {
            QString name = Name();
            Blank();
            // A parenthesis after the name, blanks allowed between, makes it a function call;
            // names are upper-cased so Call can compare them with one spelling.
            if (i_ < s_.size() && s_[i_] == QLatin1Char('(')) return Call(name.toUpper());
            // A bare null is the empty text and is decided before the resolver is asked. In
            // brackets, the resolver still gets the name first.
            if (name.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0) return TValue::Text({});
            return Lookup(name);
        }
        throw TFail();
    }

    // A name: letters, digits, "_", "#", "."; a quoted part ("field") belongs to it.
    QString Name() {
        QString name;
        while (i_ < s_.size()) {
            const QChar ch = s_[i_];
            if (ch == QLatin1Char('"')) {
                const qsizetype end = s_.indexOf(QLatin1Char('"'), i_ + 1);
                if (end < 0) throw TFail();
                // The quotes stay in the name, so Table."field" reaches the resolver exactly as
                // written. Blanks and operators between the quotes become part of the name too.
                name += s_.mid(i_, end - i_ + 1);
                i_ = end + 1;
            } else if (ch.isLetterOrNumber() || ch == QLatin1Char('_') || ch == QLatin1Char('#') || ch == QLatin1Char('.')) {
                name += ch;
                ++i_;
            } else {
                break;
            }
        }
        return name;
    }

    TValue Lookup(const QString& name) {
        const std::optional<QString> v = resolve_(name);
        // An unknown name fails the expression; it is not treated as empty or zero.
        if (!v) throw TFail();
        return TValue::Text(*v);
    }

    TValue Evaluate(const QString& inner) {
        // A bracket inside an expression is a name first, then an expression of its own.
        if (const std::optional<QString> v = resolve_(inner.trimmed())) return TValue::Text(*v);
        // The nested result keeps its number flag, unlike a resolved name, so [1+2]+3 adds to 6. A
        // failure inside passes through to the outermost caller.
        return TParser(inner, resolve_, depth_ + 1).Whole();
    }

    // Entered with the position on the opening parenthesis. All arguments are evaluated before the
    // function is picked, so an expression that fails in either branch of IF fails the call.
    TValue Call(const QString& f) {
        ++i_;  // (
        std::vector<TValue> args;
        Blank();
        if (!Eat(")")) {
            for (;;) {
                args.push_back(Or());
                if (Eat(")")) break;
                if (!Eat(",")) throw TFail();
            }
        }
        // Asking for an argument that was not given fails the expression; surplus arguments are
        // ignored. IF asks for just the branch it takes, so IF(1,'a') works without a third.
        auto arg = [&](size_t k) -> const TValue& {
            if (k >= args.size()) throw TFail();
            return args[k];
        };
        if (f == u"IF") return arg(0).Truth() ? arg(1) : arg(2);
        if (f == u"UPPERCASE") return TValue::Text(arg(0).text.toUpper());
        if (f == u"LOWERCASE") return TValue::Text(arg(0).text.toLower());
        if (f == u"TRIM") return TValue::Text(arg(0).text.trimmed());
        if (f == u"LENGTH") return TValue::Number(static_cast<double>(arg(0).text.size()));
        if (f == u"STR") return TValue::Text(arg(0).text);
        // INT cuts toward zero, -2.7 giving -2; ROUND below takes halves away from zero, 2.5
        // giving 3 and -2.5 giving -3.
        if (f == u"INT") return TValue::Number(std::trunc(Num(arg(0))));
        if (f == u"ROUND") return TValue::Number(std::round(Num(arg(0))));
        if (f == u"COPY") {
            // Positions count from 1: COPY('report',2,3) starts at index 1 and yields "epo". A
            // start below 1 is taken as 1, and a negative count as 0.
            const auto from = static_cast<qsizetype>(Num(arg(1))), count = static_cast<qsizetype>(Num(arg(2)));
            return TValue::Text(arg(0).text.mid(std::max<qsizetype>(from, 1) - 1, std::max<qsizetype>(count, 0)));
        }
        if (f == u"FORMATFLOAT") {
            double v = 0;
            // The format is the first argument and the value the second; a value that is not a
            // number comes back unformatted.
            if (!arg(1).AsNumber(v)) return TValue::Text(arg(1).text);
            return TValue::Text(ApplyDisplayFormat(QString::number(v, 'g', 15), QStringLiteral("number:") + arg(0).text));
        }
        if (f == u"FORMATDATETIME") return TValue::Text(ApplyDisplayFormat(arg(1).text, QStringLiteral("date:") + arg(0).text));
        throw TFail();
    }

public:
    // The closing bracket of the one at `open`, quotes skipped; -1 when there is none.
    static qsizetype MatchingIn(const QString& s, qsizetype open) {
        int depth = 0;
        bool single = false, dbl = false;  // inside '...' or "..."
        for (qsizetype k = open; k < s.size(); ++k) {
            const QChar ch = s[k];
            if (!single && !dbl) {
                if (ch == QLatin1Char('[')) ++depth;
                if (ch == QLatin1Char(']') && --depth == 0) return k;
            }
            // Each kind of quote is ordinary text inside the other, so an apostrophe within "..."
            // opens nothing.
            if (!single && ch == QLatin1Char('"')) dbl = !dbl;
            if (!dbl && ch == QLatin1Char('\'')) single = !single;
        }
        return -1;
    }

private:
    qsizetype Matching(qsizetype open) const { return MatchingIn(s_, open); }

    const QString& s_;
    const TNameResolver& resolve_;
    int depth_;
    qsizetype i_ = 0;
};

// A form has to match the whole trimmed value, so a date with a time is not cut down to the date
// by a shorter form. No match gives an empty optional.
std::optional<QDateTime> ParseDateTime(const QString& value) {
    const QString v = value.trimmed();
    static const char* const forms[] = {"yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm", "yyyy-MM-dd", "yyyy/MM/dd hh:mm:ss",
                                        "yyyy/MM/dd", "yyyyMMddhhmmss", "yyyyMMdd", "hh:mm:ss", "hh:mm"};
    for (const char* f : forms) {
        const QString form = QLatin1String(f);
        if (form.startsWith(QLatin1String("hh"))) {
            const QTime t = QTime::fromString(v, form);
            // A time alone gets a fixed date so that it fits the common return type; a pattern
            // with date parts will print that date.
            if (t.isValid()) return QDateTime(QDate(1899, 12, 30), t);
            continue;
        }
        QDateTime d = QDateTime::fromString(v, form);
        if (d.isValid()) return d;
    }
    return std::nullopt;
}

// Letters work in either case and in runs whose length sets the width. "m" is the month everywhere
// and "n" the minute: "dd/mm/yyyy hh:nn" turns 2024-03-05 14:07 into "05/03/2024 14:07". Month
// names are English whatever the locale.
QString FormatDate(const QDateTime& d, const QString& pattern) {
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    QString out;
    qsizetype i = 0;
    auto run = [&](QChar c) {
        qsizetype n = 0;
        while (i + n < pattern.size() && pattern[i + n].toLower() == c) ++n;
        return n;
    };
    auto pad = [](int v, int width) { return QStringLiteral("%1").arg(v, width, 10, QLatin1Char('0')); };
    while (i < pattern.size()) {
        const QChar c = pattern[i].toLower();
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            const qsizetype end = pattern.indexOf(pattern[i], i + 1);
            // Quoted text is copied without its quotes, keeping letters such as "d" from being
            // read as date parts. An unclosed quote takes the rest of the pattern.
            out += pattern.mid(i + 1, (end < 0 ? pattern.size() : end) - i - 1);
            i = end < 0 ? pattern.size() : end + 1;
            continue;
        }
        const qsizetype n = run(c);
        if (c == QLatin1Char('y')) {
            out += n >= 3 ? pad(d.date().year(), 4) : pad(d.date().year() % 100, 2);
        } else if (c == QLatin1Char('m')) {
            const int m = d.date().month();
            out += n >= 4 ? QLatin1String(months[m - 1]) : n == 3 ? QLatin1String(months[m - 1]).left(3) : pad(m, n >= 2 ? 2 : 1);
        } else if (c == QLatin1Char('d')) {
            out += pad(d.date().day(), n >= 2 ? 2 : 1);
        } else if (c == QLatin1Char('h')) {
            out += pad(d.time().hour(), n >= 2 ? 2 : 1);
        } else if (c == QLatin1Char('n')) {
            out += pad(d.time().minute(), n >= 2 ? 2 : 1);
        } else if (c == QLatin1Char('s')) {
            out += pad(d.time().second(), n >= 2 ? 2 : 1);
        } else {
            out += pattern.mid(i, n);
        }
        i += std::max<qsizetype>(n, 1);
    }
    return out;
}

// Only the part before the first ";" is used. With "#,##0.00", 1234.5 becomes "1234.50" at two
// decimals, then "1,234.50" after grouping.
QString FormatNumber(double v, const QString& fullPattern) {
    const QString pattern = fullPattern.section(QLatin1Char(';'), 0, 0);
    const qsizetype first = pattern.indexOf(QRegularExpression(QStringLiteral("[0#]")));
    // Without a "0" or "#" there is no place for digits, so the plain number is returned and the
    // pattern's own text is dropped.
    if (first < 0) return QString::number(v, 'g', 15);
    qsizetype last = first;
    for (qsizetype k = first; k < pattern.size(); ++k)
        if (QStringLiteral("0#,.").contains(pattern[k])) last = k;
    // Whatever surrounds the digit part is literal: "0.00 kg" has the body "0.00" and the suffix "
    // kg".
    const QString prefix = pattern.left(first), suffix = pattern.mid(last + 1), body = pattern.mid(first, last - first + 1);
    const qsizetype dot = body.indexOf(QLatin1Char('.'));
    const QString intPart = dot < 0 ? body : body.left(dot), fracPart = dot < 0 ? QString() : body.mid(dot + 1);
    const int minDec = static_cast<int>(fracPart.count(QLatin1Char('0')));
    const int maxDec = minDec + static_cast<int>(fracPart.count(QLatin1Char('#')));
    const int minInt = static_cast<int>(intPart.count(QLatin1Char('0')));
    const bool group = intPart.contains(QLatin1Char(','));
    QString digits = QString::number(std::fabs(v), 'f', maxDec);
    // Rounding uses the most decimals allowed, then optional zeros go: 2.5 with "0.0#" is "2.50",
    // then "2.5". Trimming stops at the point, so 100 with "#.##" keeps its integer zeros and just
    // loses the point.
    if (maxDec > minDec) {
        while (digits.endsWith(QLatin1Char('0')) && digits.size() - digits.indexOf(QLatin1Char('.')) - 1 > minDec) digits.chop(1);
        if (digits.endsWith(QLatin1Char('.'))) digits.chop(1);
    }
    QString whole = digits.section(QLatin1Char('.'), 0, 0);
    const QString frac = digits.contains(QLatin1Char('.')) ? digits.section(QLatin1Char('.'), 1) : QString();
    // Without a required integer digit a lone zero is dropped: 0.5 with "#.00" prints ".50".
    if (whole == u"0" && minInt == 0) whole.clear();
    while (whole.size() < minInt) whole.prepend(QLatin1Char('0'));
    // Grouping follows the zero padding, so padded zeros are grouped as well: 7 with "0,000" gives
    // "0,007". Inserting from the right leaves the positions still to come unchanged.
    if (group)
        for (qsizetype k = whole.size() - 3; k > 0; k -= 3) whole.insert(k, QLatin1Char(','));
    QString out = whole;
    if (!frac.isEmpty()) out += QLatin1Char('.') + frac;
    if (out.isEmpty()) out = QStringLiteral("0");
    // The sign depends on the rounded digits, so -0.004 with "0.00" prints "0.00" without a minus.
    // The minus precedes the prefix: -5 with "$0" is "-$5".
    const bool negative = v < 0 && out.contains(QRegularExpression(QStringLiteral("[1-9]")));
    return (negative ? QStringLiteral("-") : QString()) + prefix + out + suffix;
}

}  // namespace

std::optional<QString> EvaluateExpression(const QString& expression, const TNameResolver& resolve) {
    // Trying the whole text as a name first lets a variable called Net-Total resolve instead of
    // being parsed as a subtraction.
    if (const std::optional<QString> v = resolve(expression.trimmed())) return v;
    try {
        return TParser(expression, resolve, 0).Whole().text;
    } catch (const TFail&) {
        return std::nullopt;
    }
}

// Splits at the first blank followed by "#" and translates the letter after it into the
// "kind:pattern" form ApplyDisplayFormat reads: "Day #Ddd.mm.yyyy" gives "Day" and
// "date:dd.mm.yyyy". With nothing after the mark, or an unknown letter, the contents come back
// whole with no format.
std::pair<QString, QString> SplitInlineFormat(const QString& contents) {
    const qsizetype at = contents.indexOf(QLatin1String(" #"));
    if (at < 0 || at + 2 >= contents.size()) return {contents, {}};
    const QString expr = contents.left(at);
    QString f = contents.mid(at + 2);
    const QChar kind = f[0].toUpper();
    // A leading digit means a number format without its letter. Since kind was read before the "N"
    // was added, the next test looks at f[0] as well.
    if (f[0].isDigit()) f.prepend(QLatin1Char('N'));
    if (kind == QLatin1Char('N') || f[0] == QLatin1Char('N')) {
        QString digits = f.mid(1);
        // "#N10,2": width and decimals, with the separator named by the character between.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^\\d+[.,-](\\d+)$")).match(digits);
        if (m.hasMatch()) {
            // "#N10,2" becomes the pattern "0.00": the width is dropped and the decimals are
            // capped at 15. Zero decimals give "0" with no point.
            const int decimals = std::min(m.captured(1).toInt(), 15);
            digits = QStringLiteral("0") + (decimals > 0 ? QStringLiteral(".") + QString(decimals, QLatin1Char('0')) : QString());
        }
        return {expr, QStringLiteral("number:") + digits};
    }
    if (kind == QLatin1Char('D')) return {expr, QStringLiteral("date:") + f.mid(1)};
    if (kind == QLatin1Char('T')) return {expr, QStringLiteral("time:") + f.mid(1)};
    if (kind == QLatin1Char('B')) return {expr, QStringLiteral("bool:") + f.mid(1)};
    return {contents, {}};
}

// A number or date that cannot be read, or that has no pattern, is returned unchanged, so the
// original text still prints. An empty value stays empty for every kind.
QString ApplyDisplayFormat(const QString& value, const QString& format) {
    if (format.isEmpty() || value.isEmpty()) return value;
    const qsizetype colon = format.indexOf(QLatin1Char(':'));
    const QString kind = format.left(colon), pattern = colon < 0 ? QString() : format.mid(colon + 1);
    if (kind == u"number") {
        bool ok = false;
        const double v = value.trimmed().toDouble(&ok);
        return ok && std::isfinite(v) && !pattern.isEmpty() ? FormatNumber(v, pattern) : value;
    }
    if (kind == u"date" || kind == u"time") {
        const std::optional<QDateTime> d = ParseDateTime(value);
        return d && !pattern.isEmpty() ? FormatDate(*d, pattern) : value;
    }
    if (kind == u"bool") {
        const QString t = value.trimmed();
        const bool falseValue = t == u"0" || t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
        // The pattern lists the false text first: "bool:No;Yes" shows "No" for 0 or false and
        // "Yes" for other values. A missing part gives an empty text.
        return pattern.section(QLatin1Char(';'), falseValue ? 0 : 1, falseValue ? 0 : 1);
    }
    return value;
}

// Text outside brackets is copied as it stands. Nested brackets stay in the piece handed over,
// "[a+[b]]" calling fill with "a+[b]", and what fill returns is not scanned again, so brackets in
// a value are printed.
QString ExpandBrackets(const QString& text, const std::function<QString(const QString&)>& fill) {
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('['), i);
        if (open < 0) break;
        const qsizetype close = TParser::MatchingIn(text, open);
        out += text.mid(i, open - i);
        if (close < 0) {  // unclosed: the rest of the text is the expression, as the older engine reads it
            out += fill(text.mid(open + 1));
            return out;
        }
        out += fill(text.mid(open + 1, close - open - 1));
        i = close + 1;
    }
    out += text.mid(i);
    return out;
}

}  // namespace varnelle
