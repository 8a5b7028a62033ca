// The result codes the photo service answers beside the RPC layer's, shared by the service and
// the replies its pools send.
#pragma once

#include <cstdint>

constexpr uint32_t kPhotoServiceChanging = 200;  // a configuration change is in progress
constexpr uint32_t kPhotoServiceStale = 201;     // the configuration changed since first use
// Missing arguments, or a pool or request that could not be made.
constexpr uint32_t kPhotoServiceBadArguments = 0x80020001;
// A data item that is not five values, or whose asset is not in the library.
constexpr uint32_t kPhotoServiceBadItem = 0x80020004;
