#pragma once
// Expressions in brackets, as the older engine's templates write them ("[Money]",
// "[IF([Typ]='3', 'yes', '')]", "[DATE #Dyyyy-mm-dd]"), and display formats of values.
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace varnelle {

// A name's value (variables, fields, built-ins); nullopt when unknown.
using TNameResolver = std::function<std::optional<QString>(const QString& name)>;

// The value of one bracket's contents; nullopt when it names something unknown or is not an
// expression the client evaluates.
std::optional<QString> EvaluateExpression(const QString& expression, const TNameResolver& resolve);

// "expr #N0.00" -> {"expr", "number:0.00"}; no inline format -> {contents, ""}.
std::pair<QString, QString> SplitInlineFormat(const QString& contents);

// A value in a display format: "number:<pattern>" (0 # , . as in "#,##0.00"), "date:<pattern>" and
// "time:<pattern>" (yyyy yy mmmm mmm mm m dd d hh h nn n ss s), "bool:<false>;<true>". A value that
// is not a number, date or time is left as it is.
QString ApplyDisplayFormat(const QString& value, const QString& format);

// Replaces each top-level bracket of text with fill(contents). Brackets nest; inside '...' or
// "..." they do not count. A bracket never closed takes the rest of the text as its contents.
QString ExpandBrackets(const QString& text, const std::function<QString(const QString&)>& fill);

}  // namespace varnelle
