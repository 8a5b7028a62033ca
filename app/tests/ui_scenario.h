// Scenarios of the user interface's integration tests: steps that each wait for a condition and
// then act, polled from a source that also runs inside nested (modal) loops.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/message_loop.h"

// Steps of a scenario are looked at this often, inside whatever loop runs.
inline constexpr guint kStepPollMs = 40;
// A whole scenario ends by itself after this long.
inline constexpr int64_t kScenarioLimitMs = 60000;

// A scenario: steps that each wait for a condition and then act, polled from a source that may
// run inside nested loops (a menu's, a sheet's), so an action may open a window and the next
// step still runs while it is open.
class Scenario {
public:
    struct Step {
        const char* name;
        std::function<bool()> ready;
        std::function<void()> act;
    };
    void Add(const char* name, std::function<bool()> ready, std::function<void()> act) {
        m_steps.push_back({name, std::move(ready), std::move(act)});
    }
    // Runs when the limit ends the scenario, before the quit: what the program showed then is
    // gone once its loop has ended.
    void OnLimit(std::function<void()> look) { m_onLimit = std::move(look); }
    // Starts polling; a step that never becomes ready ends the program (a quit) after the limit.
    void Start() {
        m_started = g_get_monotonic_time() / 1000;
        static GSourceFuncs funcs = {nullptr, nullptr, &Scenario::Dispatch, nullptr, nullptr, nullptr};
        GSource* source = g_source_new(&funcs, sizeof(GSource));
        g_source_set_name(source, "scenario");
        g_source_set_can_recurse(source, TRUE);
        g_source_set_callback(source, &Scenario::Poll, this, nullptr);
        g_source_set_ready_time(source, g_get_monotonic_time() + kStepPollMs * 1000);
        m_source = g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    void Stop() {
        if (m_source) g_source_remove(m_source);
        m_source = 0;
    }
    size_t Done() const { return m_next; }
    size_t Count() const { return m_steps.size(); }
    const char* Waiting() const { return m_next < m_steps.size() ? m_steps[m_next].name : "nothing"; }

private:
    static gboolean Dispatch(GSource* source, GSourceFunc poll, gpointer self) {
        // Due a period after the poll began, for the polls inside an action's nested loop...
        g_source_set_ready_time(source, g_get_monotonic_time() + kStepPollMs * 1000);
        gboolean again = poll(self);
        // ...and a period after it ended. A poll slower than its period (X round trips on a
        // loaded machine) would otherwise leave this due at every turn of the loop, and nothing
        // below the default priority would run: GTK paints below it, and a step waiting for a
        // window to be drawn would wait for ever.
        if (again && !g_source_is_destroyed(source))
            g_source_set_ready_time(source, g_get_monotonic_time() + kStepPollMs * 1000);
        return again;
    }
    static gboolean Poll(gpointer self) {
        auto* s = static_cast<Scenario*>(self);
        if (s->m_next >= s->m_steps.size()) {
            s->m_source = 0;
            return G_SOURCE_REMOVE;
        }
        if (g_get_monotonic_time() / 1000 - s->m_started > kScenarioLimitMs) {
            if (s->m_onLimit) s->m_onLimit();
            PostQuitMessage(0);
            s->m_source = 0;
            return G_SOURCE_REMOVE;
        }
        Step& step = s->m_steps[s->m_next];
        if (step.ready && !step.ready()) return G_SOURCE_CONTINUE;
        ++s->m_next;  // before acting: the action may run a loop in which this polls again
        if (step.act) step.act();
        return G_SOURCE_CONTINUE;
    }

    std::vector<Step> m_steps;
    std::function<void()> m_onLimit;
    size_t m_next = 0;
    guint m_source = 0;
    int64_t m_started = 0;
};
