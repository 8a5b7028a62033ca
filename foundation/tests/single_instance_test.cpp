/*
 * Exercises the named mutex, the pipe server and the pipe client that keep one instance per user,
 * each test running under a fresh temporary folder that the fixture sets as the user runtime
 * folder. Messages reach the tests through Inbox, which subscribes a delegate to a server's
 * message event and lets the test block until a count is reached or kWaitMs passes. Clients frame
 * each message as one length byte followed by that many bytes, as the split writes and the
 * half-sent message show. The last test starts a helper program twice and checks that the second
 * hands its command to the first.
 */
#include "foundation/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "foundation/testing/temp_dir.h"
#include "platform/user_dirs.h"
#include "foundation/testing/path_text.h"

namespace {

// Upper bound for every WaitFor; if messages never come, WaitFor returns what it has after this
// many milliseconds and the caller's comparison fails instead of hanging.
constexpr uint32_t kWaitMs = 5000;

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

std::string U(const QZString& s) { return KelvoUtf8Path(s); }

// Collects the messages a server fires.
struct Inbox {
    // Taken by both OnMessage and WaitFor, so the vector is never read while a delivery appends to
    // it.
    boost::mutex lock;
    // Notified after each append so a waiting WaitFor rechecks its count.
    boost::condition_variable changed;
    std::vector<std::string> messages;

    // Delegate entry point: target is the Inbox bound in Subscribe, arg the delivered
    // QZPipeMessage, and the middle pointer is ignored. The bytes are copied into a string of
    // exactly GetSize bytes, so embedded zeros survive.
    static void OnMessage(void* target, void*, void* arg) {
        auto* self = static_cast<Inbox*>(target);
        auto* m = static_cast<QZPipeMessage*>(arg);
        boost::lock_guard<boost::mutex> hold(self->lock);
        self->messages.emplace_back(reinterpret_cast<const char*>(m->GetData()), m->GetSize());
        self->changed.notify_all();
    }
    // Binds a delegate whose invoker is OnMessage to this Inbox and adds it to the server's
    // message event; the event keeps the raw this pointer, so the Inbox must outlive the server's
    // deliveries.
    void Subscribe(QZPipeServer& server) {
        QZMethodRef method;
        method.invoker = &Inbox::OnMessage;
        method.member[0] = reinterpret_cast<uintptr_t>(&Inbox::OnMessage);
        server.GetMessageEvent() += QZRefPtr<QZDelegate>(new QZDelegate(this, method)).Get();
    }
    // Waits until n messages arrived; the messages so far.
    std::vector<std::string> WaitFor(size_t n) {
        // timed_wait with a predicate returns when n messages are in or after kWaitMs; the result
        // is not checked, so a timeout shows up as a shorter vector in the caller's comparison.
        boost::unique_lock<boost::mutex> hold(lock);
        changed.timed_wait(hold, boost::posix_time::milliseconds(kWaitMs),
                           [&] { return messages.size() >= n; });
        return messages;
    }
};

class SingleInstanceTest : public testing::Test {
protected:
    // Points the runtime folder at a private temp folder so names never collide with other runs;
    // TearDown resets the override.
    void SetUp() override { SetUserRuntimeFolderOverride(m_dir.Path()); }
    void TearDown() override { SetUserRuntimeFolderOverride(std::string()); }

    KelvoTempDir m_dir;
};

// Exists reports a name as present while any QZNamedMutex created under it is alive, and the bool
// argument keeps two namespaces for the same name apart.
TEST_F(SingleInstanceTest, MutexExistsWhileAnyHolderHasItOpen) {
    EXPECT_FALSE(QZNamedMutex::Exists(u"app", false));
    QZRefPtr<QZNamedMutex> first = new QZNamedMutex();
    bool existed = true;
    // Create reports through the pointer whether the name was already held; existed is preset to
    // true so a missed write would be caught.
    ASSERT_TRUE(first->Create(u"app", false, &existed));
    EXPECT_FALSE(existed);
    EXPECT_TRUE(QZNamedMutex::Exists(u"app", false));
    EXPECT_FALSE(QZNamedMutex::Exists(u"app", true));  // another scope, another mutex
    EXPECT_FALSE(QZNamedMutex::Exists(u"other", false));

    QZRefPtr<QZNamedMutex> second = new QZNamedMutex();
    ASSERT_TRUE(second->Create(u"app", false, &existed));
    EXPECT_TRUE(existed);
    // Dropping the first holder leaves the name present because the second still holds it; only
    // after both are released does Exists turn false.
    first = nullptr;
    EXPECT_TRUE(QZNamedMutex::Exists(u"app", false));
    second = nullptr;
    EXPECT_FALSE(QZNamedMutex::Exists(u"app", false));
}

// b cannot take the lock while a holds it, even when allowed to wait, and can once a unlocks; a
// mutex that was never created cannot be locked at all.
TEST_F(SingleInstanceTest, MutexOwnershipIsExclusive) {
    QZRefPtr<QZNamedMutex> a = new QZNamedMutex(), b = new QZNamedMutex();
    ASSERT_TRUE(a->Create(u"owned", true, nullptr));
    ASSERT_TRUE(b->Create(u"owned", true, nullptr));
    EXPECT_TRUE(a->Lock(0));
    EXPECT_FALSE(b->Lock(30));
    a->Unlock();
    EXPECT_TRUE(b->Lock(0));
    b->Unlock();
    QZRefPtr<QZNamedMutex> never = new QZNamedMutex();
    EXPECT_FALSE(never->Lock(0));
}

// Names that are empty, contain a slash or start with a dot are refused, and existed is cleared
// even on refusal; a 200-character name is refused as well.
TEST_F(SingleInstanceTest, UnusableNamesAndFoldersAreRefused) {
    QZRefPtr<QZNamedMutex> m = new QZNamedMutex();
    bool existed = true;
    for (const char16_t* name : {u"", u"a/b", u".hidden"}) {
        EXPECT_FALSE(m->Create(name, false, &existed));
        EXPECT_FALSE(existed);
    }
    EXPECT_FALSE(m->Create(W(std::string(200, 'n')), false, nullptr));
    QZRefPtr<QZPipeServer> server = new QZPipeServer();
    EXPECT_FALSE(server->Start(u"a/b"));

    // A folder others may enter is not private.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    EXPECT_FALSE(m->Create(u"app", false, nullptr));
    EXPECT_FALSE(server->Start(u"pipe"));
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0700), 0);
    EXPECT_TRUE(m->Create(u"app", false, nullptr));
}

TEST_F(SingleInstanceTest, MessagesArriveWholeAndInOrder) {
    QZRefPtr<QZPipeServer> server = new QZPipeServer();
    Inbox inbox;
    inbox.Subscribe(*server);
    ASSERT_TRUE(server->Start(u"pipe"));
    QZRefPtr<QZPipeServer> rival = new QZPipeServer();
    EXPECT_FALSE(rival->Start(u"pipe"));  // a live server keeps its name

    std::string command(64, 'c');
    QZRefPtr<QZPipeClient> client = new QZPipeClient();
    ASSERT_TRUE(client->Open(u"pipe"));
    EXPECT_TRUE(client->SendMessage(command.data(), 64));
    EXPECT_TRUE(client->SendMessage("second", 6));
    // One message written in three pieces with pauses between them.
    EXPECT_TRUE(client->Write("\x05", 1));
    // The pauses make the server see the length byte and the payload in separate reads, so the
    // delivery of "piece" shows it gathers across reads until the announced five bytes are in.
    usleep(50 * 1000);
    EXPECT_TRUE(client->Write("pie", 3));
    usleep(50 * 1000);
    EXPECT_TRUE(client->Write("ce", 2));
    EXPECT_TRUE(client->Write("", 0));
    EXPECT_EQ(inbox.WaitFor(3), (std::vector<std::string>{command, "second", "piece"}));
    client->Close();
    // Once closed, the client refuses writes.
    EXPECT_FALSE(client->Write("x", 1));

    // The listener serves the next client after one leaves.
    ASSERT_TRUE(client->Open(u"pipe"));
    EXPECT_TRUE(client->SendMessage("again", 5));
    EXPECT_EQ(inbox.WaitFor(4).size(), 4u);
    EXPECT_TRUE(server->Stop());
    server->Close();
}

// A length byte of 0 or any value from 128 upward is taken as the end: messages before it are
// delivered, and afterwards no listener accepts under the name.
TEST_F(SingleInstanceTest, LengthZeroOrFromOneHundredTwentyEightEndsTheListener) {
    for (int ending : {0, 128, 200}) {
        SCOPED_TRACE(ending);
        QZRefPtr<QZPipeServer> server = new QZPipeServer();
        Inbox inbox;
        inbox.Subscribe(*server);
        ASSERT_TRUE(server->Start(u"pipe"));
        QZRefPtr<QZPipeClient> client = new QZPipeClient();
        ASSERT_TRUE(client->Open(u"pipe"));
        EXPECT_TRUE(client->SendMessage("before", 6));
        std::string tail(size_t(ending), 'x');
        // The size is cast to uint8_t and is also the length byte sent; 200 fits, so each ending
        // value reaches the server unchanged, and for 128 and 200 the payload bytes that follow
        // are never delivered.
        EXPECT_TRUE(client->SendMessage(tail.data(), uint8_t(ending)));
        client->Close();
        EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"before"});
        // Once the listener has gone, nobody listens under the name.
        bool gone = false;
        // Up to 500 tries 10 ms apart, about five seconds, until Open fails; each try closes the
        // client whether or not it connected.
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !client->Open(u"pipe");
            if (!gone) usleep(10 * 1000);
            client->Close();
        }
        EXPECT_TRUE(gone);
        // Stop still succeeds on a server whose listener already ended, and nothing more has been
        // delivered.
        EXPECT_TRUE(server->Stop());
        EXPECT_EQ(inbox.WaitFor(1).size(), 1u);
    }
}

// Stop on a server without a client succeeds and can be repeated; on a server reading a message
// that announced 16 bytes but got 4, Stop still returns, and afterwards the name accepts no
// client.
TEST_F(SingleInstanceTest, StopWakesAListenerWaitingForAClientOrInTheMiddleOfOne) {
    QZRefPtr<QZPipeServer> idle = new QZPipeServer();
    ASSERT_TRUE(idle->Start(u"idle"));
    EXPECT_TRUE(idle->Stop());
    EXPECT_TRUE(idle->Stop());

    QZRefPtr<QZPipeServer> busy = new QZPipeServer();
    ASSERT_TRUE(busy->Start(u"busy"));
    QZRefPtr<QZPipeClient> silent = new QZPipeClient();
    ASSERT_TRUE(silent->Open(u"busy"));
    EXPECT_TRUE(silent->Write("\x10half", 5));  // announces 16 bytes, sends 4
    usleep(50 * 1000);
    EXPECT_TRUE(busy->Stop());
    QZRefPtr<QZPipeClient> late = new QZPipeClient();
    // A stopped name is unreachable, just like a name that was never started.
    EXPECT_FALSE(late->Open(u"busy"));
    EXPECT_FALSE(late->Open(u"never-started"));
}

// A connection from a process of another user gets nothing delivered.
TEST_F(SingleInstanceTest, ConnectionsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    QZRefPtr<QZPipeServer> server = new QZPipeServer();
    Inbox inbox;
    inbox.Subscribe(*server);
    ASSERT_TRUE(server->Start(u"pipe"));
    // The server named "pipe" has its socket at pipe.sock inside the runtime folder.
    std::string path = m_dir.Join("pipe.sock");
    // Let the other user reach the socket at all, so the refusal is the server's own.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The child drops to another user and group id before connecting, so the server sees a peer of
    // a different user; exit codes 10 and 11 mark a failed switch or a failed connect.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
        // The server may refuse before the bytes are out: a failed send is one form of refusal.
        send(fd, "\x05other", 6, MSG_NOSIGNAL);
        char c;
        recv(fd, &c, 1, 0);  // returns once the server has closed the connection
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit status 0 means the child connected and its recv returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0700), 0);

    QZRefPtr<QZPipeClient> client = new QZPipeClient();
    ASSERT_TRUE(client->Open(u"pipe"));
    EXPECT_TRUE(client->SendMessage("mine", 4));
    // Only "mine" arrives, so the other user's "other" was dropped rather than delivered.
    EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"mine"});
    EXPECT_TRUE(server->Stop());
}

// Every line of a child, up to its end.
std::vector<std::string> ReadAll(QZProcess& p) {
    std::vector<std::string> lines;
    QZString line;
    while (p.ReadLine(line)) lines.push_back(U(line));
    return lines;
}

TEST_F(SingleInstanceTest, ASecondStartHandsItsCommandToTheFirst) {
    // Each start runs the helper with three arguments: the runtime folder, an instance name and a
    // command.
    auto start = [&](const char* command) {
        QZRefPtr<QZProcess> p = new QZProcess();
        QZArray<QZString> args;
        args.Add(W(m_dir.Path()));
        args.Add(u"kelvo-test");
        args.Add(W(command));
        EXPECT_TRUE(p->Start(W(KELVO_INSTANCE_HELPER), args, QZString()));
        return p;
    };
    QZRefPtr<QZProcess> first = start("unused");
    QZString line;
    // Reading "ready" from the first before starting the second orders the two starts.
    ASSERT_TRUE(first->ReadLine(line));
    ASSERT_EQ(U(line), "ready");
    QZRefPtr<QZProcess> second = start("bring-to-front");
    EXPECT_EQ(ReadAll(*second), std::vector<std::string>{"sent"});
    // The first reports a 64-byte message, the 14-character command padded with dots to 64, and
    // then the line "stopped 1".
    std::string expected = "got 64 bring-to-front" + std::string(64 - 14, '.');
    EXPECT_EQ(ReadAll(*first), (std::vector<std::string>{expected, "stopped 1"}));
}

}  // namespace
