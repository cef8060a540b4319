#include "receipts/designer/PictureStore.h"

#include <QBuffer>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace varnelle {

namespace {

// True when the image has at most `limit` distinct colours; stops counting past it.
bool HasFewColours(const QImage& image, size_t limit) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    std::unordered_set<QRgb> seen;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            seen.insert(line[x]);
            if (seen.size() > limit) return false;
        }
    }
    return true;
}

bool HasTransparency(const QImage& image) {
    if (!image.hasAlphaChannel()) return false;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(line[x]) != 255) return true;
    }
    return false;
}

}  // namespace

QSize MostPixels(QSizeF boxMm, int dpi) {
    dpi = std::clamp(dpi, 72, kMaxPictureDpi);
    return QSize(std::max(1, static_cast<int>(std::ceil(std::abs(boxMm.width()) / 25.4 * dpi))),
                 std::max(1, static_cast<int>(std::ceil(std::abs(boxMm.height()) / 25.4 * dpi))));
}

QByteArray EncodePicture(const QImage& source, QSizeF boxMm, int dpi) {
    if (source.isNull()) return {};
    QImage image = source;
    const QSize most = MostPixels(boxMm, dpi);
    // The picture is drawn inside its box with its proportions kept: fit, do not fill.
    if (image.width() > most.width() || image.height() > most.height())
        image = image.scaled(most, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const bool lossless = HasTransparency(image) || HasFewColours(image, 256);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (lossless)
        image.save(&buffer, "PNG", 0);  // smallest file; the time is the designer's, once
    else
        image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 88);
    return bytes;
}

}  // namespace varnelle
