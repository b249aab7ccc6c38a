#pragma once
// Waiting on the main thread while the windows stay live: the blocking fetch, the synchronous
// data server call and the wait for the authorization code all use this one helper.
#include <functional>

namespace qm {

// Services the event loop (user input included) until `done` returns true or `timeoutMs`
// milliseconds have passed (a negative limit waits without one). Returns whether `done` held.
// `pollMs` bounds how long one pass sleeps when nothing happens. Handlers run re-entrantly
// meanwhile, so callers must guard against starting the same operation twice.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 5);

}  // namespace qm
