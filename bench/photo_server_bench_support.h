// What the photo service benchmarks share: a photo server as the program runs one, over one
// folder, and the phone's proxy class for the photo service.
#pragma once

#include "library/app_environment.h"
#include "library/sources/source.h"
#include "library/sources/source_list.h"
#include "net/rpc_calls.h"
#include "server/photo_server.h"
#include "server/photos/photo_service.h"

// A server on the environment's data folder (its layout made first), with loopback ports of the
// system's choosing and nothing announced, and a File source of that id over the folder, added
// as the user interface adds one. Null when the server cannot start.
inline QZRefPtr<PhotoServer> StartPhotoServerOn(AppEnvironment* env, const QZString& folder, const QZUuid& sourceId) {
    PhotoServerSettings settings;
    settings.linkPort = 0;
    settings.videoPort = 0;
    settings.announce = false;
    QZRefPtr<PhotoServer> server = env->BuildLayout() ? PhotoServer::Create(env, settings) : nullptr;
    if (!server) return nullptr;
    QZRefPtr<SourceList> sources = server->GetSourceList();
    server->BeginChange(true);
    sources->Add(new FileSource(sources.Get(), sourceId, folder));
    server->GetLibrary()->RebuildHandlers();
    server->EndChange(true);
    return server;
}

// The phone's side of the photo service: calls go out through the proxy's PostCall.
class PhotoServiceTestProxy : public QZRemoteObject {};
class PhotoServiceTestProxyFactory : public QZProxyFactory {
public:
    PhotoServiceTestProxyFactory() : QZProxyFactory(PhotoServiceClassId) {}
    QZRefPtr<QZRemoteObject> CreateInstance() override { return QZMakeRef<PhotoServiceTestProxy>(); }
};
