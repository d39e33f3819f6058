#pragma once

// One exchange as libcurl runs it, shared by the blocking Do and the event loop: prepared on
// the caller's thread, performed by a multi handle, turned into a Response or an error text.
// Not thread-safe; one thread at a time owns a transfer.

#include <memory>

#include <curl/curl.h>

#include "net/http_client.h"

namespace kestrune::net::http::internal {

struct Transfer;

struct TransferFree {
    void operator()(Transfer* t) const;
};
using TransferPtr = std::unique_ptr<Transfer, TransferFree>;

// Checks the request and sets up its easy handle; fails with the same texts as Do.
Result<TransferPtr> Prepare(Request request);
CURL* Handle(Transfer& transfer);
// The outcome once the multi handle reported code for the transfer.
Result<Response> Finish(Transfer& transfer, CURLcode code);

void GlobalInit();

}  // namespace kestrune::net::http::internal
