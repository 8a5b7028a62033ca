// The program's resources: the dialog templates and the artwork compiled into it.
#pragma once

#include <cstdint>

#include "platform/gtk/dialog_template.h"

// Makes the templates known to CDialog and the artwork known to QZResource; once per process
// (later calls do nothing). False when the artwork table cannot be registered.
bool RegisterAppResources();

// The dialog font of every template.
extern const char kTemplateFontFace[];
constexpr int32_t kTemplatePointSize = 9;

extern const DialogTemplate kLinkDeviceTemplate;
extern const DialogTemplate kConfirmPasscodeTemplate;
extern const DialogTemplate kHowToImportTemplate;
extern const DialogTemplate kGeneralPageTemplate;
extern const DialogTemplate kPhonesPageTemplate;
extern const DialogTemplate kPhotosPageTemplate;
extern const DialogTemplate kWizardTemplate;
extern const DialogTemplate kWizardFolderTemplate;
extern const DialogTemplate kWizardSearchTemplate;
extern const DialogTemplate kWizardPasscodeTemplate;
extern const DialogTemplate kWizardFinishTemplate;
extern const DialogTemplate kWizardMorePhotosTemplate;
