// Any bytes as a run of requests from a peer, answered the way the worker answers them: objects
// created, opened, invoked, subscribed and released by whatever handles and ids the input names.
// Nothing may crash or leak; the table's close lets every object go.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "net/message.h"
#include "net/remotable_object.h"
#include "net/rpc_connection.h"
#include "net/rpc_dispatcher.h"
#include "net/rpc_message.h"

namespace {

const uint8_t kClassBytes[16] = {1};
const uint8_t kPublishedBytes[16] = {2};
constexpr int kMaxRequests = 32;

// Its outcome follows the method id: result, late, throw, or the base's answer.
class FuzzObject : public QZRemotableObject {
public:
    uint32_t Open(QZRpcConnection*, QZRpcArguments* args) override {
        if (args && args->GetValues() && args->GetValues()->Count() == 3) throw std::runtime_error("refused");
        return 0;
    }
    uint32_t Invoke(uint32_t callId, uint32_t methodId, QZRpcArguments* args, QZRefPtr<QZValue>* result,
                    int32_t* compression) override {
        switch (methodId % 5) {
        case 0: *result = args ? args->GetValues() : nullptr; return 0;
        case 1: *compression = int32_t(methodId >> 8); return 0;
        case 2: return QZRPC_S_REPLY_LATER;
        case 3: throw std::runtime_error("method failed");
        default: return QZRemotableObject::Invoke(callId, methodId, args, result, compression);
        }
    }
};

class FuzzFactory : public QZClassFactory {
public:
    FuzzFactory() : QZClassFactory(QZUuid::FromBytes(kClassBytes)) {}
    QZRefPtr<QZRemotableObject> CreateInstance() override { return QZMakeRef<FuzzObject>(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    QZRefPtr<QZRpcServer> server(new QZRpcServer());
    server->Open();
    server->GetRegistry()->RegisterIfAbsent(QZUuid::FromBytes(kPublishedBytes), new QZPublishedObject());
    QZRefPtr<QZRpcConnection> connection(new QZRpcConnection());
    QZRefPtr<QZClassTable> classes(new QZClassTable(connection.Get()));
    QZRefPtr<QZProxyTable> proxies(new QZProxyTable(connection.Get()));
    classes->AddIfAbsent(new FuzzFactory());
    QZRefPtr<QZRpcDispatchContext> context(
        new QZRpcDispatchContext(nullptr, server->GetRegistry().Get(), proxies.Get(), classes.Get()));

    QZMemoryStream stream(data, int32_t(size));
    for (int i = 0; i < kMaxRequests && stream.IsGood(); ++i) {
        QZRefPtr<QZMessage> m = QZMessage::ReadBlock(&stream);
        if (!m) break;
        context->HandleMessage(m.Get());
    }
    classes->Close();
    proxies->Close();
    server->Close();
    return 0;
}
