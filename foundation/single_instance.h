// The pieces that keep the program to one running instance and let a second start talk to the
// first: a named mutex whose existence marks the running instance, and a one-way command channel
// (client and listening server) that carries short messages.
//
// Both live in the user's private folder (platform/user_dirs.h, mode 0700): the mutex is a set of
// flock'ed files, the channel a UNIX stream socket. A connection from a process of another user
// is refused (SO_PEERCRED), and so is a server of another user.
//
// Wire format of the channel: each message is one length byte n and n bytes; the server takes n
// from 1 to 127, and n = 0 or 128 and more ends its listener. The server never answers.
#pragma once

#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>

#include "foundation/event.h"
#include "foundation/refcount.h"
#include "foundation/strings.h"
#include "foundation/thread.h"

class QZNamedMutex : public QZMTRefClass {
public:
    // Lock's wait without limit.
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;
    // How often a timed Lock tries again.
    static constexpr uint32_t kLockRetryMs = 10;

    QZNamedMutex() = default;
    ~QZNamedMutex() override;

    // Opens (creating when needed) the mutex without taking ownership. alreadyExists (may be
    // null) tells whether another holder had it open. False when the name is unusable (empty,
    // '/', a leading '.', too long) or the private folder cannot be had.
    bool Create(const QZString& name, bool global, bool* alreadyExists);
    // True while some holder has a mutex of that name open.
    static bool Exists(const QZString& name, bool global);
    // Takes ownership within timeoutMs (kInfinite: no limit); false when it did not come.
    bool Lock(uint32_t timeoutMs);
    void Unlock();

    const QZString& GetName() const { return m_name; }

private:
    void CloseFiles();

    QZString m_name;
    uint32_t m_global = 0;
    int m_presenceFd = -1;  // shared lock while open: the mutex exists
    int m_ownerFd = -1;     // exclusive lock while owned
};

class QZPipeClient : public QZMTRefClass {
public:
    // How long Open waits for a server that is busy.
    static constexpr uint32_t kOpenTimeoutMs = 1000;

    ~QZPipeClient() override { Close(); }

    // Connects to the server of that name; false when none listens within kOpenTimeoutMs or it
    // runs as another user.
    bool Open(const QZString& name);
    void Close();
    // Writes all n bytes (true at once for n below 1); false when closed or a write fails.
    bool Write(const void* data, int32_t n);
    // The length byte and the bytes in one write.
    bool SendMessage(const void* data, uint8_t n);

private:
    int m_fd = -1;
};

// One message as the listener received it.
class QZPipeMessage : public QZMTRefClass {
public:
    static constexpr uint32_t kMaxSize = 127;

    // Null for a size of 0 or above kMaxSize.
    static QZPipeMessage* Create(const void* data, uint32_t size);
    ~QZPipeMessage() override { QZMemFree(m_data); }

    uint32_t GetSize() const { return m_size; }
    const uint8_t* GetData() const { return m_data; }

private:
    QZPipeMessage() = default;
    uint32_t m_size = 0;
    uint8_t* m_data = nullptr;
};

class QZPipeState : public QZMTRefClass {
public:
    ~QZPipeState() override;
    // Closes the listening socket and removes its path when it is still ours.
    void CloseListener();

    QZString name;
    boost::mutex lock;
    int listenFd = -1;
    int wakeFd = -1;  // eventfd; lives as long as the state
    std::string socketPath;
    uint64_t socketDev = 0;
    uint64_t socketIno = 0;
};

class QZPipeListenerThread : public QZThread {
public:
    explicit QZPipeListenerThread(QZPipeState* state) : m_state(state) {}

protected:
    uint32_t Run() override;
    void OnStop() override;

private:
    // Serves one client until it leaves; false when a message ended the listener.
    bool ServeClient(int fd);
    // Reads exactly n bytes, in as many pieces as they come; false at the end, on an error or a
    // stop.
    bool ReadFull(int fd, uint8_t* out, size_t n);

    QZRefPtr<QZPipeState> m_state;
};

class QZPipeServer : public QZMTRefClass {
public:
    ~QZPipeServer() override { Close(); }

    // Listens under that name and starts the listener. False when a live server already has the
    // name, or the socket or the thread cannot be had.
    bool Start(const QZString& name);
    // Ends the listener (woken at once, also in the middle of a client) and closes the socket.
    // True when there was none or it ended in time.
    bool Stop();
    // Stop, then drops every subscriber.
    void Close();

    // Fires (server, QZPipeMessage*) on the listener's thread for each message. Subscribe before
    // Start.
    QZEvent& GetMessageEvent() { return m_messageEvent; }

private:
    friend class QZPipeListenerThread;

    QZRefPtr<QZPipeListenerThread> m_listener;
    QZRefPtr<QZPipeState> m_state;
    QZEvent m_messageEvent;
};
