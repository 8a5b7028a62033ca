// CDialog: a dialog built from a compiled-in template, run modally (DoModal) or modeless
// (Create). Controls are bound to their objects once, in DoDataExchange; handlers for the
// commands of other controls are registered explicitly. The commands IDOK and IDCANCEL (Enter,
// Escape and the frame's close button among them) reach OnOK and OnCancel.
//
// A modal dialog opened with no parent window goes over the program's topmost open window
// (platform/gtk/window_stack.h), where a window manager keeps it. EndDialog hides the window at
// once; DoModal returns after its own loop and every loop run inside it have unwound. A quit
// posted from any thread ends every modal loop: DoModal then returns -1. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/afx_wnd.h"
#include "platform/gtk/dialog_template.h"
#include "platform/gtk/dialog_window.h"
#include "platform/message_loop.h"

typedef struct _GtkWindow GtkWindow;

constexpr intptr_t IDOK = kIdOk;
constexpr intptr_t IDCANCEL = kIdCancel;
constexpr int32_t BN_CLICKED = kNotifyClicked;
constexpr int32_t EN_CHANGE = kNotifyEditChange;
constexpr int32_t LVN_ITEMCHANGED = kNotifyItemChanged;
constexpr int32_t NM_DBLCLK = kNotifyDoubleClick;

// One modal run of a dialog or sheet: its nested loop and the result it ends with.
class ModalRun {
public:
    // Marks the run begun (before the window's initialisation, which may already end it).
    void Begin();
    // Shows the window through `show` and runs the loop, unless the run has ended already or a
    // quit is pending. The result given to End, or -1 when a quit ended the run.
    intptr_t Run(const std::function<void()>& show);
    void End(intptr_t result);
    bool IsActive() const { return m_active; }

private:
    ModalLoop m_loop;
    bool m_active = false;
    bool m_ended = false;
    intptr_t m_result = -1;
};

// The templates CDialog can build. A template stays registered for the life of the process; a
// second template with the same id replaces the first.
void RegisterDialogTemplate(const DialogTemplate* dialog);
const DialogTemplate* FindDialogTemplate(uint32_t id);

class CDialog : public CWnd, protected DialogEvents {
public:
    explicit CDialog(uint32_t templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    const char* GetRuntimeClassName() const override { return "CDialog"; }

    // IDOK, IDCANCEL or what EndDialog was given; -1 when the dialog could not be made or a quit
    // ended it.
    virtual intptr_t DoModal();
    // A modeless dialog, shown. False when it exists or cannot be made.
    bool Create(CWnd* parent = nullptr);
    void DestroyWindow();
    bool IsWindow() const { return m_window.IsCreated(); }
    // Ends a modal run with the result (the window is hidden at once and destroyed when DoModal
    // unwinds); hides a modeless dialog.
    void EndDialog(intptr_t result);
    bool IsModal() const { return m_run.IsActive(); }

    uint32_t GetTemplateId() const { return m_templateId; }
    // The bound object of the control, else a plain object the dialog keeps; null for an id the
    // template does not have.
    CWnd* GetDlgItem(int32_t id);
    void SetDefID(int32_t id) { m_window.SetDefaultId(id); }
    int32_t GetDefID() const { return m_window.GetDefaultId(); }
    // The window the dialog is shown in (a sheet's window for one of its pages).
    GtkWindow* GetGtkWindow() const;
    DialogWindow& GetDialogWindow() { return m_window; }
    void SetWindowText(const QZString& text) override;
    void GetClientRect(CRect* rect) const;

    // Handlers for a control's command with one notification code.
    using Handler = std::function<void()>;
    void OnCommandCode(int32_t id, int32_t code, Handler handler);
    void OnCommand(int32_t id, Handler handler) { OnCommandCode(id, BN_CLICKED, std::move(handler)); }
    // A control's command as if the control had sent it.
    void SendCommand(int32_t id, int32_t code) { OnControlCommand(id, code); }

protected:
    // Binds the control of that id to the object, on the first call only; false when the
    // template has no such control or the object is bound to another.
    bool DDX_Control(int32_t id, CWnd& control);
    virtual void DoDataExchange() {}
    // Runs the data exchange; true.
    virtual bool OnInitDialog();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // The window and its controls still exist here.
    virtual void OnDestroy() {}

    // Builds the content only (the pages of a sheet do so); false when it cannot be made.
    bool CreateContent();
    // Destroys the window: OnDestroy, the controls unbound, the widgets gone.
    void DestroyContent();

    // DialogEvents.
    void OnControlCommand(int32_t id, int32_t code) override;
    bool OnPaintControl(int32_t id, cairo_t* cr, int32_t width, int32_t height) override;
    bool OnControlMouse(int32_t id, const ControlMouseEvent& event) override;
    void OnControlResized(int32_t id, int32_t width, int32_t height) override;

    CWnd* m_parentWnd;

private:
    struct Binding {
        int32_t id;
        CWnd* control;
    };
    struct Registered {
        int32_t id;
        int32_t code;
        Handler handler;
    };
    CWnd* BoundControl(int32_t id) const;
    bool AttachSelf();

    uint32_t m_templateId;
    DialogWindow m_window;
    CFont m_dialogFont;
    std::vector<Binding> m_bindings;
    std::vector<std::unique_ptr<CWnd>> m_plainItems;
    std::vector<Registered> m_handlers;
    ModalRun m_run;
};

// The top-level window a window object lives in, or null.
GtkWindow* TopWindowOf(CWnd* window);
