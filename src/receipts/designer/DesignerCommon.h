#pragma once
// Small helpers the designer's classes share.
#include <QString>

#include <cmath>

#include "receipts/ReportTemplate.h"

namespace varnelle {

inline double Snap(double v, double step) { return step > 0 ? std::round(v / step) * step : v; }

// The kind as the author reads it.
QString KindName(TObjectKind kind);

}  // namespace varnelle
