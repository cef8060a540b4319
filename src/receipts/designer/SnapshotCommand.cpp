/*
 * Undo and redo each hand the designer a complete template, so steps need no knowledge of what
 * changed. Pushing a command on a QUndoStack runs redo() at once.
 */
#include "receipts/designer/SnapshotCommand.h"

#include "receipts/Designer.h"

namespace varnelle {

TSnapshotCommand::TSnapshotCommand(TDesigner* designer, TReportTemplate before, TReportTemplate after,
                                   const QString& text, QString mergeKey)
    : QUndoCommand(text),
      designer_(designer),
      before_(std::move(before)),
      after_(std::move(after)),
      mergeKey_(std::move(mergeKey)) {}

void TSnapshotCommand::undo() { designer_->ApplyTemplate(before_); }

void TSnapshotCommand::redo() { designer_->ApplyTemplate(after_); }

// Merging A→B with a following B→C keeps before_ and gives A→C.
bool TSnapshotCommand::mergeWith(const QUndoCommand* other) {
    const auto* o = static_cast<const TSnapshotCommand*>(other);
    if (o->mergeKey_ != mergeKey_) return false;
    after_ = o->after_;
    return true;
}

}  // namespace varnelle
