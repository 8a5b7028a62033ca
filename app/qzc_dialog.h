// QZCDialog, the dialog base of the set-up wizard's frame and pages: a dialog that can carry its
// last OK-closed placement to its next opening and answers help requests without showing help.
// QZCCheck and QZCEdit are the check box and edit under the library's own class names.
#pragma once

#include "app/afx_controls.h"
#include "app/afx_dialog.h"

// Where the window stood, in screen pixels.
struct QZWindowPlacement {
    bool valid = false;
    int32_t x = 0, y = 0;
    int32_t width = 0, height = 0;
};

class QZCDialog : public CDialog {
public:
    QZCDialog(uint32_t templateId, CWnd* parent = nullptr) : CDialog(templateId, parent) {}
    const char* GetRuntimeClassName() const override { return "QZCDialog"; }
    // The help id is the template id.
    uint32_t GetHelpId() const { return GetTemplateId(); }
    // Not owned; null detaches.
    void SetPlacementRecord(QZWindowPlacement* record) { m_placement = record; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    QZWindowPlacement* m_placement = nullptr;
};

class QZCCheck : public CButton {
public:
    const char* GetRuntimeClassName() const override { return "QZCCheck"; }
};

class QZCEdit : public CEdit {
public:
    const char* GetRuntimeClassName() const override { return "QZCEdit"; }
};
