// The Photos page of the preferences: the folders whose photos the phones are offered (the
// library's File sources), each with a check box to include or exclude it, buttons to add and
// remove folders, a state column and a status line refreshed every 500 ms. Also the folder
// browser the page and the set-up wizard share, and the maker of new source ids. Main thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "app/afx_controls.h"
#include "app/link_dialogs.h"
#include "app/picture_static.h"
#include "app/preferences_sheet.h"
#include "app/roller.h"
#include "foundation/array.h"
#include "foundation/refcount.h"
#include "foundation/timer.h"
#include "foundation/uuid.h"

class PhotoSource;
class PhotoServer;

// Ids of the page's template and controls.
constexpr uint32_t IDD_PHOTOS_PAGE = 107;
constexpr int32_t IDC_FOLDER_LIST = 1003;
constexpr int32_t IDC_ADD_FOLDER = 1004;
constexpr int32_t IDC_PHOTOS_STATUS = 1005;
constexpr int32_t IDC_REMOVE_FOLDER = 1008;
constexpr int32_t IDC_PHOTOS_HELP = 1009;
constexpr int32_t IDC_PHOTOS_BUSY = 1027;
constexpr int32_t IDC_PHOTOS_READY = 1028;

constexpr int32_t kPhotosPollMs = 500;
// What an empty State cell holds.
constexpr char16_t kEmptyStateText[] = u"               ";
// The folder browser keeps the last folder chosen only below this length.
constexpr int32_t kRememberedFolderLimit = 260;

// The user's choice of a photos folder: the folder, or empty when the browser was cancelled, is
// already open, or the chosen folder does not exist.
QZString BrowseForPhotosFolder(CWnd* parent, const QZString& initialFolder);
// Tests answer the browser in place of a person: given the initial folder, the hook says what
// was chosen (empty: cancelled). Null puts the real browser back.
void SetFolderBrowserForTesting(std::function<QZString(const QZString&)> hook);
// A random RFC 4122 version-4 id for a new source.
QZUuid CreateRandomSourceId();
// The form in which two folder paths are compared: canonical, without trailing '/'.
QZString FolderKey(const QZString& path);

class CPhotosPage : public CPreferencesPage {
public:
    CPhotosPage();
    ~CPhotosPage() override;

    void Init() override;
    void Refresh() override {}
    void Apply() override {}
    void AddFolder() override;
    void CloseHowToDialog() override;
    // Runs the import instructions modally unless they are open already.
    void ShowHelp();
    CHowToImportDlg* GetHowToDialog() const { return m_howTo; }

    void RemoveFolder();
    void RefreshStatus();
    void SelectSource(PhotoSource* source);
    void SizeColumns();
    // The Add action runs at the first tick (the tray menu's "Add Photos to your iPhone...").
    void SetAddOnOpen(bool on) { m_addOnOpen = on; }

    CListCtrl& FolderList() { return m_list; }
    CStatic& Status() { return m_status; }
    CWnd& ReadyPicture() { return m_ready; }
    CButton& RemoveButton() { return m_remove; }
    PhotoSource* GetSelectedSource() const { return m_selected.Get(); }
    int32_t GetFolderCount() const { return m_folders.Count(); }
    PhotoSource* GetFolder(int32_t i) const { return i >= 0 && i < m_folders.Count() ? m_folders[i].Get() : nullptr; }

protected:
    void BindControls() override;
    bool OnInitDialog() override;
    void OnDestroy() override;

private:
    void OnTick(void* sender, void* arg);
    void OnListItemChanged();
    void LoadBusyPicture();
    void ReloadFolders();
    int32_t RowOf(PhotoSource* source) const;

    bool m_updating = true;
    QZRefPtr<QZTimer> m_timer;
    CStatic m_status;
    CListCtrl m_list;
    CButton m_add;
    CButton m_remove;
    QZCRoller1 m_busy;
    QZCPictureStatic2 m_ready;
    QZArray<QZRefPtr<PhotoSource>> m_folders;
    std::unordered_map<std::string, QZString> m_stateTexts;
    QZString m_statusText;
    QZRefPtr<PhotoSource> m_selected;
    bool m_addOnOpen = false;
    // The import instructions while they run (on ShowHelp's stack).
    CHowToImportDlg* m_howTo = nullptr;
};
