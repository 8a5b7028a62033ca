/*
 * Exercises the intrusive reference count shared by QZMTRefClass objects and QZRefPtr holders. It
 * covers counts on copy, self-assignment and reset, destruction on whichever thread releases last,
 * concurrent add and release, AdoptNew, QZCloseAndRelease, QZCopyRefPtrs into raw storage and the
 * descriptor-owning QZHandleHolder. Probe reports its destruction, the destroying thread and Close
 * calls through pointers to the test's locals, so results can be read after the object is gone.
 * Watcher reads its own holder from its destructor to show the order in which assignment clears
 * and releases.
 */
#include "foundation/refcount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

struct Probe : QZMTRefClass {
    // Both pointers must outlive the object; where may be null when the thread does not matter.
    explicit Probe(int* destroyed, std::thread::id* where = nullptr) : destroyed(destroyed), where(where) {}
    ~Probe() override {
        ++*destroyed;
        if (where) *where = std::this_thread::get_id();
    }
    void Close() { ++closes; }
    int* destroyed;
    std::thread::id* where;
    int closes = 0;
};

// An object whose destructor looks through the pointer it is being removed from.
struct Watcher : QZMTRefClass {
    explicit Watcher(QZRefPtr<Watcher>* slot) : slot(slot) {}
    // Runs while the holder is dropping this object, so it records what the holder already shows
    // at that moment.
    ~Watcher() override { seenInSlot = slot->Get(); }
    QZRefPtr<Watcher>* slot;
    // Starts at a non-null marker, so a null afterwards proves the destructor ran and saw an
    // emptied slot.
    static inline Watcher* seenInSlot = reinterpret_cast<Watcher*>(1);
};

}  // namespace

TEST(RefCount, NewObjectStartsAtZeroAndHoldersCount) {
    int destroyed = 0;
    auto* raw = new Probe(&destroyed);
    // A fresh object counts no holders; the first QZRefPtr takes it from 0 to 1.
    EXPECT_EQ(raw->RefCount(), 0);
    {
        QZRefPtr<Probe> a(raw);
        EXPECT_EQ(raw->RefCount(), 1);
        QZRefPtr<Probe> b = a;
        EXPECT_EQ(raw->RefCount(), 2);
        b = a;  // same object: unchanged
        EXPECT_EQ(raw->RefCount(), 2);
        // Assigning the raw pointer the holder already holds must not release it first, or the
        // count could reach zero and free the object mid-assignment.
        a = a.Get();
        EXPECT_EQ(raw->RefCount(), 2);
        b = nullptr;
        EXPECT_EQ(raw->RefCount(), 1);
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(destroyed, 1);

    // Never handed to a holder: the library never destroys it.
    auto* loose = new Probe(&destroyed);
    EXPECT_EQ(loose->RefCount(), 0);
    // With no holder ever taken, deleting by hand is the only way this object is freed.
    delete loose;
}

TEST(RefCount, AssignmentAddsBeforeReleasingAndClearsFirst) {
    // The successor is kept alive only by the old object; assigning it must not free it early.
    struct Node : QZMTRefClass {
        explicit Node(int* d) : d(d) {}
        ~Node() override { ++*d; }
        QZRefPtr<Node> next;
        int* d;
    };
    int destroyed = 0;
    QZRefPtr<Node> head(new Node(&destroyed));
    head->next = new Node(&destroyed);
    Node* second = head->next.Get();
    // The old head holds the only reference to second through next. Assignment must add second's
    // reference before the old head is released. Otherwise releasing the old head would free
    // second too.
    head = head->next;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(head.Get(), second);
    // Count 1: head's new reference remains, and the one held by the destroyed node's next is
    // gone.
    EXPECT_EQ(second->RefCount(), 1);
    head.Reset();
    EXPECT_EQ(destroyed, 2);

    // The holder is given a Watcher that points back at this same holder.
    QZRefPtr<Watcher> slot(new Watcher(&slot));
    slot = nullptr;
    // The slot reads null inside the destructor, so the holder is cleared before the old object is
    // released.
    EXPECT_EQ(Watcher::seenInSlot, nullptr);
}

TEST(RefCount, LastReleaseOnAnotherThreadDestroysThere) {
    int destroyed = 0;
    std::thread::id where;
    QZRefPtr<Probe> p(new Probe(&destroyed, &where));
    // Moving p into the lambda leaves the new thread holding the only reference.
    std::thread t([q = std::move(p)]() mutable { q.Reset(); });
    // Taken before join, since a joined thread reports the default id.
    std::thread::id tid = t.get_id();
    t.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(where, tid);
}

TEST(RefCount, ConcurrentAddRefAndRelease) {
    int destroyed = 0;
    QZRefPtr<Probe> p(new Probe(&destroyed));
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&p] {
            // Each pass copies p and drops the copy, so eight threads make 800000 add and release
            // pairs that must cancel exactly.
            for (int k = 0; k < 100000; ++k) QZRefPtr<Probe> c(p);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(destroyed, 0);
}

TEST(RefCount, AdoptNewTakesTheFirstReference) {
    int destroyed = 0;
    {
        // AdoptNew starts the count at 1 in one step, unlike passing a new object to the
        // constructor.
        auto p = QZRefPtr<Probe>::AdoptNew(new Probe(&destroyed));
        EXPECT_EQ(p->RefCount(), 1);
        QZRefPtr<Probe> second = p;
        EXPECT_EQ(p->RefCount(), 2);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(QZRefPtr<Probe>::AdoptNew(nullptr));
}

// Holders on several threads drop one object at once: whichever finds itself the last holder
// (by the plain read or by the decrement) destroys it, exactly once.
TEST(RefCount, LastOfManyConcurrentHoldersDestroysOnce) {
    for (int round = 0; round < 200; ++round) {
        int destroyed = 0;
        // The vector copies one holder four times and the temporary is then dropped, so the object
        // starts with a count of 4.
        std::vector<QZRefPtr<Probe>> holders(4, QZRefPtr<Probe>(new Probe(&destroyed)));
        std::vector<std::thread> ts;
        // Each thread receives its holder by move, so the vector keeps no references while the
        // threads release theirs.
        for (auto& h : holders) ts.emplace_back([q = std::move(h)]() mutable { q.Reset(); });
        for (auto& t : ts) t.join();
        ASSERT_EQ(destroyed, 1);
    }
}

TEST(RefCount, CloseAndReleaseClosesOnce) {
    int destroyed = 0;
    QZRefPtr<Probe> empty;
    QZCloseAndRelease(empty);  // nothing

    QZRefPtr<Probe> p(new Probe(&destroyed));
    QZRefPtr<Probe> keep = p;
    // Close runs once on the object and p is emptied, while keep's reference keeps it alive.
    QZCloseAndRelease(p);
    EXPECT_FALSE(p);
    EXPECT_EQ(keep->closes, 1);
    EXPECT_EQ(destroyed, 0);
    keep.Reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, CopyRefPtrsAddsEachReference) {
    int destroyed = 0;
    QZRefPtr<Probe> src[3] = {QZRefPtr<Probe>(new Probe(&destroyed)), nullptr, QZRefPtr<Probe>(new Probe(&destroyed))};
    // Uninitialised storage, since QZCopyRefPtrs constructs each destination holder in place.
    alignas(QZRefPtr<Probe>) unsigned char raw[sizeof(src)];
    auto* dst = reinterpret_cast<QZRefPtr<Probe>*>(raw);
    EXPECT_TRUE(QZCopyRefPtrs(dst, src, 3));
    EXPECT_EQ(src[0]->RefCount(), 2);
    EXPECT_EQ(dst[1].Get(), nullptr);
    // A count of zero copies nothing and still reports success.
    EXPECT_TRUE(QZCopyRefPtrs(dst, src, 0));
    // The holders were built by hand, so they are destroyed by hand, which hands back their
    // references.
    for (int i = 0; i < 3; ++i) dst[i].~QZRefPtr<Probe>();
    EXPECT_EQ(src[2]->RefCount(), 1);
}

TEST(RefCount, HandleHolderClosesItsDescriptor) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        QZRefPtr<QZHandleHolder> h(new QZHandleHolder);
        EXPECT_EQ(h->Handle(), -1);
        EXPECT_TRUE(h->Open());
        h->SetHandle(fd);
    }
    // F_GETFD on a closed descriptor fails with -1.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the destructor
    QZRefPtr<QZHandleHolder> none(new QZHandleHolder);  // no handle: nothing closed
}
