// Tests that mount file systems do it in a mount namespace of their own, with private
// propagation: what they mount never reaches the machine's mount table, and goes with the
// namespace when its last process ends, however the run ends (a crash, a kill at a time-out).
#pragma once

// In a test body, after its check for root: true when this process already runs in a private
// mount namespace (the test goes on and may mount). Otherwise it runs this one test again, in a
// new private namespace (unshare --mount --propagation private), makes that run's outcome this
// test's (a failure with its output, a skip with its reason; a namespace that cannot be made is
// a skip that says why) and returns false: the test then returns at once.
bool KelvoTestInPrivateMounts();
