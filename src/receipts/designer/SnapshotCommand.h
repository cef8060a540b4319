#pragma once
// One whole-template undo step: small templates make snapshots cheaper than per-field bookkeeping.
#include <QString>
#include <QUndoCommand>

#include "receipts/ReportTemplate.h"

namespace varnelle {

class TDesigner;

class TSnapshotCommand : public QUndoCommand {
public:
    // Steps with the same non-empty mergeKey that follow each other become one (typing, dragging).
    TSnapshotCommand(TDesigner* designer, TReportTemplate before, TReportTemplate after, const QString& text,
                     QString mergeKey);
    void undo() override;
    void redo() override;
    int id() const override { return mergeKey_.isEmpty() ? -1 : 1; }
    bool mergeWith(const QUndoCommand* other) override;

private:
    TDesigner* designer_;
    TReportTemplate before_, after_;
    QString mergeKey_;
};

}  // namespace varnelle
