// The "iPhones" page of the preferences: the phones paired with this computer and their state,
// "&Link" for a phone that waits for the user and "&Unlink". It looks at the link server's
// registry every 250 ms, writes server.cfg when the registry changed, keeps the application's
// count of active phones, and when one phone newly asks to pair it raises the sheet and runs the
// link and passcode dialogs by itself. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "app/afx_controls.h"
#include "app/link_dialogs.h"
#include "app/preferences_sheet.h"
#include "foundation/hash_map.h"
#include "foundation/refcount.h"
#include "foundation/timer.h"
#include "foundation/uuid.h"
#include "server/link/paired_client_registry.h"

// The list's columns.
constexpr int32_t kDeviceColumn = 0;
constexpr int32_t kStateColumn = 1;

// The State cell of a phone by its link state.
QZString PhoneStateText(int32_t linkState);

class CPhonesPage : public CPreferencesPage {
public:
    CPhonesPage();
    ~CPhonesPage() override;

    void Init() override;
    void Refresh() override;
    void Apply() override {}

    void OnLink();
    void OnUnlink();
    void OnListItemChanged();
    // A phone or null: the selection, and the buttons that go with it.
    void SelectClient(PairedClient* phone);
    void OpenLinkDialog(PairedClient* phone);
    void OpenPasscodeDialog(PairedClient* phone);

    // For tests: the list, the buttons and the dialogs while they run.
    CListCtrl& List() { return m_list; }
    CButton& LinkButton() { return m_link; }
    CButton& UnlinkButton() { return m_unlink; }
    PairedClient* GetSelection() const { return m_selection.Get(); }
    CLinkDeviceDlg* GetLinkDialog() const { return m_linkDialog; }
    CConfirmPasscodeDlg* GetPasscodeDialog() const { return m_passcodeDialog; }

    void OnTimer(void* sender, void* arg);

protected:
    void BindControls() override;
    bool OnInitDialog() override;
    void OnDestroy() override;

private:
    QZRefPtr<PairedClientRegistry> GetRegistry() const;
    void SizeColumns();
    int32_t RowOf(PairedClient* phone) const;
    void InsertRow(PairedClient* phone);

    bool m_updating = true;
    QZRefPtr<QZTimer> m_timer;
    CListCtrl m_list;
    CButton m_link;
    CButton m_unlink;
    std::vector<QZRefPtr<PairedClient>> m_rows;
    QZHashMap<QZUuid, int32_t> m_shownIds;
    int32_t m_changeCount = 0;
    QZHashMap<QZUuid, QZString> m_stateTexts;
    QZRefPtr<PairedClient> m_selection;
    CLinkDeviceDlg* m_linkDialog = nullptr;
    CConfirmPasscodeDlg* m_passcodeDialog = nullptr;
    bool m_destroyed = false;
};
