// Integration tests against a real avahi-daemon run inside the private namespace that
// tests/fixtures/avahi_netns.sh makes. A test opens with KELVO_INSIDE_AVAHI_NAMESPACE(): outside
// the namespace it runs this same test again in there, through the script, and takes the
// child's outcome as its own (skipped, with the reason, where no namespace can be made); inside
// it goes on with its body.
#pragma once

#include <string>

// True inside the namespace (the script sets KELVO_AVAHI_NETNS).
bool IsInsideAvahiNamespace();
// Outside: runs the current test in the namespace and records its outcome (a failure with the
// child's output, or a skip).
void RunCurrentTestInsideAvahiNamespace();
// Inside: stops avahi-daemon and waits until it left the bus, or starts it again and waits
// until it serves. False when the script failed.
bool StopResponder();
bool StartResponder();

#define KELVO_INSIDE_AVAHI_NAMESPACE()            \
    do {                                          \
        if (!IsInsideAvahiNamespace()) {          \
            RunCurrentTestInsideAvahiNamespace(); \
            return;                               \
        }                                         \
    } while (0)
