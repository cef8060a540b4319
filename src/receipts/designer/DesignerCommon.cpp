/*
 * Gives each object kind its Chinese display name; a value outside the enumeration falls past the
 * switch and yields an empty string.
 */
#include "receipts/designer/DesignerCommon.h"

namespace varnelle {

QString KindName(TObjectKind kind) {
    switch (kind) {
        case TObjectKind::Text:
            return QStringLiteral("文本");
        case TObjectKind::Line:
            return QStringLiteral("直线");
        case TObjectKind::Rect:
            return QStringLiteral("矩形");
        case TObjectKind::Picture:
            return QStringLiteral("图片");
    }
    return {};
}

}  // namespace varnelle
