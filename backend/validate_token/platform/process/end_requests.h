#pragma once
// What the Linux and Windows sources of catch_end_requests share (process.h): whom the first
// request to end the process asks to drain (set by drain_on_end_request). Internal to
// platform/process.

namespace platform::process::end_requests {

// A request to end the process came: asks the drain to stop and returns true the first time
// there is one to ask; false when the process must end at once (no drain yet, or a second
// request).
bool take();

}  // namespace platform::process::end_requests
