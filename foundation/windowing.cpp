/*
 * Keeps process-wide windowing state: a started flag, a hash table from class name to window-class
 * record, the module handle, the shared drawing context and the class procedure. QZInitWindowing
 * brings up the message layer, the class table, common controls and the drawing context in that
 * order. QZExitWindowing unregisters every class through the table before tearing down the rest.
 * QZRegisterWindowClass builds a name from style, module, thread and optional base name, returns
 * the record already stored under that name, and otherwise registers a new class and stores it.
 * Records are malloc'd and built with placement new, so FreeRecord destroys and frees them by
 * hand.
 */
#include "foundation/windowing.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "foundation/hash_map.h"
#include "platform/message_loop.h"

namespace {

constexpr uint32_t kClassTableNodesPerBlock = 32;
using ClassTable = QZHashMap<QZString, QZWindowClass*>;

bool g_started = false;
bool g_commonControlsTried = false;
ClassTable* g_table = nullptr;
HINSTANCE g_module = nullptr;
void* g_sharedMemoryDC = nullptr;
WNDPROC g_classProcedure = nullptr;

HINSTANCE Module() {
    // The program instance is looked up once and then cached.
    if (!g_module) g_module = GetProgramInstance();
    return g_module;
}

void FreeRecord(QZWindowClass* record) {
    record->~QZWindowClass();
    std::free(record);
}

}  // namespace

bool QZInitWindowing(bool commonControls) {
    // A second call returns true without repeating any step. A failed step leaves g_started false,
    // so a later call runs the steps again.
    if (g_started) return true;
    if (!InitMessageLayer()) return false;
    // The table comes first: whatever a later step says, every class registered from now on is
    // in it and unregistered at shut-down.
    if (!QZCreateWindowClassTable()) return false;
    if (commonControls && !QZInitCommonControls()) return false;
    if (!QZInitGdi()) return false;
    g_started = true;
    return true;
}

void QZExitWindowing() {
    QZUnregisterWindowClasses();
    QZExitGdi();
    g_started = false;
    ExitMessageLayer();
}

bool QZIsWindowingStarted() { return g_started; }

bool QZInitCommonControls() {
    g_commonControlsTried = true;
    return true;
}

bool QZCreateWindowClassTable() {
    // An existing table is kept along with its records.
    if (!g_table) g_table = new ClassTable(kClassTableNodesPerBlock);
    return true;
}

void QZUnregisterWindowClasses() {
    if (!g_table) return;
    // Each record still holding an atom is unregistered under its narrow name, then destroyed. The
    // table is then deleted, so QZRegisterWindowClass returns null until a table is made again.
    g_table->ForEach([](auto* node) {
        QZWindowClass* record = node->value;
        if (record->atom) {
            QZStringA name = QZStringA::FromWide(record->name);
            UnregisterClass(name.GetText());
            record->atom = 0;
        }
        record->lastWord = 0;
        FreeRecord(record);
    });
    g_table->Clear();
    delete g_table;
    g_table = nullptr;
}

bool QZInitGdi() {
    // No display: the desktop application's drawing layer makes the context when it has one.
    g_sharedMemoryDC = nullptr;
    return true;
}

void QZExitGdi() { g_sharedMemoryDC = nullptr; }

void* QZGetSharedMemoryDC() { return g_sharedMemoryDC; }

QZWindowClass* QZRegisterWindowClass(const char16_t* baseName, uint32_t style) {
    if (!g_table) return nullptr;
    QZStringA base;
    if (baseName && *baseName) base = QZStringA::FromWide(QZString(baseName));
    char narrow[256];
    // The module handle is truncated to 32 bits; it is used only in the name.
    uint32_t module = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Module()));
    int n = base.IsEmpty()
                ? std::snprintf(narrow, sizeof(narrow), "_qzw_%x_%x_%x", style, module, GetCurrentThreadId())
                : std::snprintf(narrow, sizeof(narrow), "_qzw_%x_%x_%x_%s", style, module, GetCurrentThreadId(),
                                base.GetText());
    // A name that does not fit in 256 bytes fails rather than being cut, so no two classes share a
    // truncated name.
    if (n < 0 || size_t(n) >= sizeof(narrow)) return nullptr;
    QZString name;
    if (!name.AssignUtf8(narrow, n)) return nullptr;
    // The same style, module, thread and base give the same name, so repeat calls return the first
    // record.
    if (QZWindowClass* existing = g_table->Lookup(name)) return existing;

    void* memory = std::malloc(sizeof(QZWindowClass));
    if (!memory) return nullptr;
    WNDCLASS superclass{};
    // A registered base class lends its procedure; otherwise DefWindowProc is used.
    WNDPROC proc = !base.IsEmpty() && GetClassInfo(base.GetText(), &superclass) ? superclass.lpfnWndProc
                                                                                 : &DefWindowProc;
    auto* record = new (memory) QZWindowClass{name, baseName ? QZString(baseName) : QZString(), 0, style, 0, proc};
    // A procedure set through QZSetWindowClassProcedure is registered instead of proc, and the
    // record still keeps proc as its base procedure.
    record->atom = RegisterClass(WNDCLASS{style, g_classProcedure ? g_classProcedure : proc, narrow});
    // If the table cannot store the record, the newly registered class is unregistered again, so
    // no class is left outside the table.
    if (!record->atom || !g_table->Set(name, record)) {
        if (record->atom) UnregisterClass(narrow);
        FreeRecord(record);
        return nullptr;
    }
    return record;
}

void QZSetWindowClassProcedure(WNDPROC proc) { g_classProcedure = proc; }

QZWindowClass* QZFindWindowClass(const QZString& name) { return g_table ? g_table->Lookup(name) : nullptr; }
