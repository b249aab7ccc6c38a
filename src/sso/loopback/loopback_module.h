#pragma once
// The face of the loopback server module (qm_loopback), loaded at run time by the receiver of the
// authorization code: the HTTP server library (and the TLS library it initialises as it loads)
// comes with the first Microsoft sign-in, not with every start.
#include <string>

#define QM_LOOPBACK_MODULE_FILE "qm_loopback.so"

// Answers one request, on one of the server's worker threads: the request target (path and raw
// query, not decoded) in; the status, content type and body out.
using qm_loopback_answer_fn = void (*)(void* context, const std::string& target, int* status,
                                       std::string* contentType, std::string* body);
// A server bound to address:port that serves GET and POST on a thread of its own until stopped,
// and is running when this returns; null when the address cannot be bound.
using qm_loopback_start_fn = void* (*)(const char* address, int port, qm_loopback_answer_fn answer,
                                       void* context);
// Asks the server to stop (returns at once).
using qm_loopback_stop_fn = void (*)(void* server);
// Waits for the stopped server's thread and frees it.
using qm_loopback_free_fn = void (*)(void* server);
