/*
 * Defines the templates of the tray's dialogs, the preferences pages and the set-up wizard, and
 * registers them together with the artwork in one call. Each control row gives the control's kind,
 * id and text, then its position and size, then its style flags. The wizard frame and all its
 * pages share one 337 by 214 size, and the frame's page area covers the whole frame, so a page
 * fills that area exactly.
 */
#include "app/resources.h"

#include <array>
#include <initializer_list>
#include <iterator>

#include "app/afx_dialog.h"
#include "app/photos_page.h"
#include "app/resource_ids.h"
#include "foundation/shell.h"

// Made by the build from the PNG files under app/art.
extern const QZResourceRecord kArtworkResources[];
extern const int32_t kArtworkResourceCount;

const char kTemplateFontFace[] = "Sans";

namespace {

using K = ControlKind;

// The buttons keep a gap of 4 and a margin of 7: Link ends at 103 + 50 = 153, and Cancel starts at
// 157 and ends at 207, which is 7 short of the template width of 214.
const ControlTemplate kLinkDeviceControls[] = {
    {K::Static, IDC_TITLE2, u"Do you want to link", 7, 7, 200, 26, 0},
    {K::Button, IDC_LINK, u"&Link", 103, 42, 50, 14, 0},
    {K::Button, kIdCancel, u"Cancel", 157, 42, 50, 14, 0},
};

// The tray's passcode dialog and the wizard's passcode page show the passcode alike, so a phone's
// user sees one layout wherever the link starts; only their buttons differ.
constexpr std::array<ControlTemplate, 6> PasscodeControls(ControlKind confirmKind, int32_t confirmId,
                                                          int32_t cancelId, const char16_t* cancelText) {
    // Both buttons sit at the bottom right. The cancel button ends at 280 + 50 = 330, 7 short of
    // the width of 337, and the buttons' bottom edge at 193 + 14 = 207 is 7 short of the height of
    // 214.
    return {{
        {K::Picture, IDC_LOGO, u"logo", 7, 7, 48, 48, 0},
        {K::Static, IDC_TITLE1, u"title1", 62, 9, 268, 24, kControlNoWrap},
        {K::Static, IDC_TITLE2, u"title2", 62, 36, 268, 20, 0},
        {K::Static, IDC_DIGITS, u"1", 7, 66, 323, 110, kControlCenter | kControlNoWrap},
        {confirmKind, confirmId, u"Confirm", 226, 193, 50, 14, 0},
        {K::Button, cancelId, cancelText, 280, 193, 50, 14, 0},
    }};
}

// The tray's dialog makes Confirm the default button, and its second button is the usual Cancel.
constexpr auto kConfirmPasscodeControls = PasscodeControls(K::DefaultButton, IDC_CONFIRM, kIdCancel, u"Cancel");

// The picture takes the right side and the instructions the left; the one button, Close, carries
// the cancel id and is the default.
const ControlTemplate kHowToImportControls[] = {
    {K::Picture, IDC_IMAGE, u"image", 214, 7, 177, 292, 0},
    {K::Static, IDC_TITLE2, u"To import new photos from this PC to your iPhone:", 7, 7, 200, 292, 0},
    {K::DefaultButton, kIdCancel, u"Close", 341, 306, 50, 14, 0},
};

// The three preferences pages share the 316 by 185 size that their templates below give them.
const ControlTemplate kGeneralPageControls[] = {
    {K::CheckBox, IDC_START_AT_LOGON, u"&Start Kelvo on system startup", 7, 7, 302, 10, 0},
    {K::GroupBox, -1, u"About", 7, 26, 302, 152, 0},
    {K::Picture, IDC_LOGO, u"Logo", 16, 40, 48, 48, 0},
    {K::Static, IDC_VERSION, u"Kelvo for PC x.y", 72, 44, 228, 10, kControlNoWrap},
    {K::Static, IDC_WEB_LINK, u"web site", 72, 60, 228, 10, kControlNoWrap},
};

const ControlTemplate kPhonesPageControls[] = {
    {K::Static, -1, u"The following &iPhones are authorized to download photos from this PC:", 7, 7, 302, 10, 0},
    {K::ListView, IDC_PHONE_LIST, u"", 7, 20, 302, 138, 0},
    {K::Button, IDC_LINK_PHONE, u"&Link", 205, 164, 50, 14, 0},
    {K::Button, IDC_UNLINK, u"&Unlink", 259, 164, 50, 14, 0},
};

// The busy and ready pictures share one 12 by 12 spot to the left of the status text.
const ControlTemplate kPhotosPageControls[] = {
    {K::Static, -1, u"All photos contained in the following &folders will be transfered to your iPhone:", 7, 7, 302, 10, kControlNoWrap},
    {K::ListView, IDC_FOLDER_LIST, nullptr, 7, 20, 302, 112, 0},
    {K::Button, IDC_ADD_FOLDER, u"&Add", 7, 138, 50, 14, 0},
    {K::Button, IDC_REMOVE_FOLDER, u"&Remove", 61, 138, 50, 14, 0},
    {K::Button, IDC_PHOTOS_HELP, u"Help", 259, 138, 50, 14, 0},
    {K::Picture, IDC_PHOTOS_BUSY, u"Static", 7, 158, 12, 12, 0},
    {K::Picture, IDC_PHOTOS_READY, u"Static", 7, 158, 12, 12, 0},
    // Two lines: a port failure's words take more than one at the page's width.
    {K::Static, IDC_PHOTOS_STATUS, u"Ready", 24, 160, 285, 18, 0},
};

// The set-up wizard: a frame whose page area the page of each step covers.
const ControlTemplate kWizardControls[] = {
    {K::Static, IDC_WIZARD_PAGE_AREA, u"", 0, 0, 337, 214, 0},
};

// The logo and the two titles stand where the passcode layout puts them, and Next and Quit take
// the places of the passcode page's two buttons, so the wizard's pages line up.
const ControlTemplate kWizardFolderControls[] = {
    {K::Picture, IDC_LOGO, u"logo", 7, 7, 48, 48, 0},
    {K::Static, IDC_TITLE1, u"title1", 62, 9, 268, 24, kControlNoWrap},
    {K::Static, IDC_TITLE2, u"title2", 62, 36, 268, 20, 0},
    {K::Edit, IDC_WIZARD_FOLDER, u"", 62, 98, 208, 14, 0},
    {K::Button, IDC_WIZARD_BROWSE, u"&Browse...", 276, 98, 54, 14, 0},
    {K::Button, IDC_WIZARD_NEXT, u"Next", 226, 193, 50, 14, 0},
    {K::Button, IDC_WIZARD_QUIT, u"Quit", 280, 193, 50, 14, 0},
};

// Title1 here is 34 tall and may wrap, unlike the one-line, no-wrap title1 of the other pages; the
// roller sits at the foot, to the left of title3.
const ControlTemplate kWizardSearchControls[] = {
    {K::Picture, IDC_LOGO, u"logo", 7, 7, 48, 48, 0},
    {K::Static, IDC_TITLE1, u"title1", 62, 7, 268, 34, 0},
    {K::Static, IDC_TITLE2, u"title2", 62, 46, 268, 110, 0},
    {K::Picture, IDC_WIZARD_ROLLER, u"roller", 62, 162, 16, 16, 0},
    {K::Static, IDC_TITLE3, u"title3", 84, 166, 246, 10, kControlNoWrap},
    {K::Button, IDC_WIZARD_QUIT, u"Quit", 280, 193, 50, 14, 0},
};

// The wizard's page uses a plain Confirm button and a Quit button with the wizard's ids, in the
// same places as the tray dialog's buttons.
constexpr auto kWizardPasscodeControls = PasscodeControls(K::Button, IDC_WIZARD_CONFIRM, IDC_WIZARD_QUIT, u"Quit");

const ControlTemplate kWizardFinishControls[] = {
    {K::Static, IDC_TITLE1, u"title1", 7, 9, 323, 40, 0},
    {K::Static, IDC_TITLE2, u"title2", 7, 52, 323, 20, 0},
    {K::Picture, IDC_WIZARD_FINISH_PICTURE, u"ok", 7, 76, 323, 110, 0},
    {K::Button, IDC_WIZARD_FINISH, u"Finish", 280, 193, 50, 14, 0},
};

const ControlTemplate kWizardMorePhotosControls[] = {
    {K::Static, IDC_TITLE1, u"title1", 7, 9, 323, 24, kControlNoWrap},
    {K::Static, IDC_TITLE2, u"title2", 7, 36, 323, 30, 0},
    {K::Picture, IDC_WIZARD_MORE_PICTURE, u"ok", 7, 70, 323, 116, 0},
    {K::Button, IDC_WIZARD_CLOSE, u"Close", 280, 193, 50, 14, 0},
};

// Works on both the C arrays and the std::array templates, and narrows the size to the int32_t
// count that a template takes.
template <class Controls>
constexpr int32_t Count(const Controls& controls) {
    return int32_t(std::size(controls));
}

}  // namespace

const DialogTemplate kLinkDeviceTemplate = {IDD_LINK_DEVICE, u"Link New Device", 214, 63, kTemplateFontFace,
                                            kTemplatePointSize, kLinkDeviceControls, Count(kLinkDeviceControls)};
const DialogTemplate kConfirmPasscodeTemplate = {IDD_CONFIRM_PASSCODE, u"Confirm the passcode", 337, 214,
                                                 kTemplateFontFace, kTemplatePointSize, std::data(kConfirmPasscodeControls),
                                                 Count(kConfirmPasscodeControls)};
const DialogTemplate kHowToImportTemplate = {IDD_HOW_TO_IMPORT, u"How to import new photos", 398, 327,
                                             kTemplateFontFace, kTemplatePointSize, kHowToImportControls,
                                             Count(kHowToImportControls)};

const DialogTemplate kGeneralPageTemplate = {IDD_GENERAL_PAGE, u"General", 316, 185, kTemplateFontFace,
                                             kTemplatePointSize, kGeneralPageControls, Count(kGeneralPageControls)};

const DialogTemplate kPhonesPageTemplate = {IDD_PHONES_PAGE, u"iPhones", 316, 185, kTemplateFontFace,
                                            kTemplatePointSize, kPhonesPageControls, Count(kPhonesPageControls)};
const DialogTemplate kPhotosPageTemplate = {IDD_PHOTOS_PAGE, u"Photos", 316, 185, kTemplateFontFace,
                                            kTemplatePointSize, kPhotosPageControls, Count(kPhotosPageControls)};

// Every wizard template gets the frame's 337 by 214 size; std::data accepts both the C arrays and
// the std::array ones.
#define KELVO_WIZARD_TEMPLATE(name, id, caption, controls) \
    const DialogTemplate name = {id, caption, 337, 214, kTemplateFontFace, kTemplatePointSize, std::data(controls), Count(controls)}
KELVO_WIZARD_TEMPLATE(kWizardTemplate, IDD_WIZARD, u"Configure Kelvo on PC", kWizardControls);
KELVO_WIZARD_TEMPLATE(kWizardFolderTemplate, IDD_WIZARD_FOLDER, u"", kWizardFolderControls);
KELVO_WIZARD_TEMPLATE(kWizardSearchTemplate, IDD_WIZARD_SEARCH, u"", kWizardSearchControls);
KELVO_WIZARD_TEMPLATE(kWizardPasscodeTemplate, IDD_WIZARD_PASSCODE, u"", kWizardPasscodeControls);
KELVO_WIZARD_TEMPLATE(kWizardFinishTemplate, IDD_WIZARD_FINISH, u"", kWizardFinishControls);
KELVO_WIZARD_TEMPLATE(kWizardMorePhotosTemplate, IDD_WIZARD_MORE_PHOTOS, u"", kWizardMorePhotosControls);
#undef KELVO_WIZARD_TEMPLATE

// The flag is set only after every step succeeds, so a failed artwork registration leaves it false
// and the next call tries again. Templates are registered by address, and these namespace-scope
// constants keep those addresses valid for the whole process.
bool RegisterAppResources() {
    static bool registered = false;
    if (registered) return true;
    if (!QZRegisterResources(kArtworkResources, kArtworkResourceCount)) return false;
    RegisterDialogTemplate(&kLinkDeviceTemplate);
    RegisterDialogTemplate(&kConfirmPasscodeTemplate);
    RegisterDialogTemplate(&kHowToImportTemplate);
    RegisterDialogTemplate(&kGeneralPageTemplate);
    RegisterDialogTemplate(&kPhonesPageTemplate);
    RegisterDialogTemplate(&kPhotosPageTemplate);
    for (const DialogTemplate* t : {&kWizardTemplate, &kWizardFolderTemplate, &kWizardSearchTemplate,
                                    &kWizardPasscodeTemplate, &kWizardFinishTemplate, &kWizardMorePhotosTemplate})
        RegisterDialogTemplate(t);
    registered = true;
    return true;
}
