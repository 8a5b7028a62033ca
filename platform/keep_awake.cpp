/*
 * Holds logind's sleep inhibitor as an open descriptor or, once a test hook is installed, asks the
 * hook instead and keeps its answer in a flag. SetSystemSleepAllowed takes the lock only when none
 * is held and drops it by closing the descriptor, so repeated calls asking for the same state
 * change nothing.
 */
#include "platform/keep_awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace {

SleepControlHook g_hook = nullptr;
// The inhibitor lock is this descriptor: closing it ends the inhibition.
int g_inhibitFd = -1;
// The state the hook last agreed to; it starts uninhibited each time a hook is installed or
// removed.
bool g_hookInhibited = false;

int TakeLogindSleepLock() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return -1;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Kelvo for PC", "Photos are being indexed or a phone is served", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kLogindCallTimeoutMs, nullptr, &fds, nullptr, &error);
    int fd = -1;
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        // The reply carries an index into the attached descriptor list, not the descriptor itself;
        // the descriptor taken from the list stays open after the list is released below.
        if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (fds) g_object_unref(fds);
    g_object_unref(bus);
    return fd;
}

}  // namespace

void SetSleepControlForTesting(SleepControlHook hook) {
    g_hook = hook;
    g_hookInhibited = false;
}

bool IsSystemSleepInhibited() { return g_hook ? g_hookInhibited : g_inhibitFd >= 0; }

bool SetSystemSleepAllowed(bool allow) {
    if (g_hook) {
        // When allow equals !g_hookInhibited the state already matches and the hook is not asked;
        // when the hook refuses, the flag keeps the old state.
        if (allow != !g_hookInhibited) {
            if (!g_hook(allow)) return false;
            g_hookInhibited = !allow;
        }
        return true;
    }
    if (allow) {
        if (g_inhibitFd >= 0) close(g_inhibitFd);
        g_inhibitFd = -1;
        return true;
    }
    if (g_inhibitFd < 0) g_inhibitFd = TakeLogindSleepLock();
    return g_inhibitFd >= 0;
}
