// A program that keeps to one running instance, as the desktop program does:
//   instance_helper <private folder> <name> <command text>
// The first start owns the mutex, listens, prints "ready", prints the first message it gets
// ("got <size> <bytes>"), stops its server, prints "stopped 1" and exits 0. A second start finds
// the first through the mutex, sends the command (padded with '.' to 64 bytes), prints "sent" and
// exits 0, or exits 3 when it cannot reach the first.
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/single_instance.h"
#include "foundation/startup.h"
#include "platform/user_dirs.h"

namespace {

constexpr size_t kCommandSize = 64;
constexpr int kExitNoChannel = 3;
constexpr int kExitNoStart = 4;
// The first instance gives up waiting for a second after this long.
constexpr int kWaitForCommandMs = 20000;

boost::mutex g_lock;
boost::condition_variable g_changed;
int g_messages = 0;

void OnMessage(void*, void*, void* arg) {
    auto* m = static_cast<QZPipeMessage*>(arg);
    std::string text(reinterpret_cast<const char*>(m->GetData()), m->GetSize());
    std::printf("got %u %s\n", m->GetSize(), text.c_str());
    std::fflush(stdout);
    boost::lock_guard<boost::mutex> hold(g_lock);
    ++g_messages;
    g_changed.notify_all();
}

QZString Wide(const char* text) {
    QZString s;
    s.AssignUtf8(text, int32_t(std::strlen(text)));
    return s;
}

int RunFirst(QZNamedMutex& mutex, const QZString& name) {
    mutex.Lock(QZNamedMutex::kInfinite);
    QZRefPtr<QZPipeServer> server = new QZPipeServer();
    server->GetMessageEvent() += QZMakeDelegate(&OnMessage);
    bool started = server->Start(name);
    mutex.Unlock();
    if (!started) return kExitNoStart;
    std::printf("ready\n");
    std::fflush(stdout);
    {
        boost::unique_lock<boost::mutex> hold(g_lock);
        g_changed.timed_wait(hold, boost::posix_time::milliseconds(kWaitForCommandMs),
                           [] { return g_messages > 0; });
    }
    bool stopped = server->Stop();
    server->Close();
    std::printf("stopped %d\n", stopped ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    QZInitialize();
    SetUserRuntimeFolderOverride(argv[1]);
    int rc;
    {
        // Every library object goes before QZShutdown.
        QZString name = Wide(argv[2]);
        QZRefPtr<QZNamedMutex> mutex = new QZNamedMutex();
        bool existed = false;
        mutex->Create(name, false, &existed);
        if (!existed) {
            rc = RunFirst(*mutex, name);
        } else {
            std::string command(argv[3]);
            command.resize(kCommandSize, '.');
            QZRefPtr<QZPipeClient> client = new QZPipeClient();
            rc = kExitNoChannel;
            if (client->Open(name) && client->SendMessage(command.data(), uint8_t(command.size()))) {
                std::printf("sent\n");
                rc = 0;
            }
        }
    }
    std::fflush(stdout);
    QZShutdown();
    return rc;
}
