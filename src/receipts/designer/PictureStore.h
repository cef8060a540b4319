#pragma once
// Pictures as the designer stores them: no more pixels than the paper can show, compressed.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>

namespace varnelle {

// A picture never needs more than this for a receipt, whatever the printer.
inline constexpr int kMaxPictureDpi = 300;

// The most pixels a picture needs for boxMm at dpi.
QSize MostPixels(QSizeF boxMm, int dpi);

// The image scaled down (never up) to fit boxMm at dpi, keeping its proportions, and encoded:
// PNG when it has transparency or few colours (logos, line art), JPEG otherwise (photos).
QByteArray EncodePicture(const QImage& image, QSizeF boxMm, int dpi);

}  // namespace varnelle
