/*
 * Tests the growth, sharing and element-ownership rules of the reference-counted arrays. Obj is a
 * reference-counted element whose value identifies it and whose Close can bump a caller's counter.
 * Values and Words turn arrays into vectors so whole contents are checked at once. Copies of a
 * QZArray share one block until either side changes it, and several tests check that the other
 * holder's contents and block stay as they were.
 */
#include "foundation/array.h"

#include "foundation/event.h"
#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Obj : public QZMTRefClass {
public:
    explicit Obj(int v, int* closed = nullptr) : value(v), m_closed(closed) {}
    void Close() {
        // Closes are counted only when a counter was given, so most elements just carry a value.
        if (m_closed) ++*m_closed;
    }
    int value;

private:
    int* m_closed;
};

std::vector<int> Values(const QZArray<QZRefPtr<Obj>>& a) {
    std::vector<int> v;
    // A null slot shows as -1, so empty entries stay visible in the compared vector.
    for (int32_t i = 0; i < a.Count(); ++i) v.push_back(a[i] ? a[i]->value : -1);
    return v;
}

std::vector<uint32_t> Words(const QZWordArray& a) { return {a.Data(), a.Data() + a.Count()}; }

TEST(Array, GrowsToFourThenDoubles) {
    QZWordArray a;
    EXPECT_EQ(a.Capacity(), 0);
    std::vector<int32_t> caps;
    for (uint32_t i = 0; i < 9; ++i) {
        ASSERT_TRUE(a.Add(i));
        caps.push_back(a.Capacity());
    }
    // Capacity starts at 4 on the first add, then doubles when the fifth and the ninth elements
    // arrive.
    EXPECT_EQ(caps, (std::vector<int32_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
    EXPECT_EQ(Words(a), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Array, ReserveAndSetCapacity) {
    struct Case { int32_t from, reserve, expected; };
    // Reserving from 0 still gives the minimum of 4. From 4, a request of 5 is met by doubling to
    // 8, while 9 is more than double and is taken exactly. A request at or below the capacity
    // leaves it alone.
    for (Case c : {Case{0, 3, 4}, Case{4, 9, 9}, Case{4, 5, 8}, Case{8, 8, 8}, Case{8, 2, 8}}) {
        QZArray<QZRefPtr<Obj>> a;
        a.SetCapacity(c.from);
        a.Reserve(c.reserve);
        EXPECT_EQ(a.Capacity(), c.expected) << c.from << " reserve " << c.reserve;
    }
    QZWordArray w;
    for (uint32_t i = 0; i < 5; ++i) w.Add(i);
    EXPECT_FALSE(w.SetCapacity(4));  // below the count
    // The refused call leaves the capacity of 8 that the fifth add produced.
    EXPECT_EQ(w.Capacity(), 8);
    EXPECT_TRUE(w.SetCapacity(5));
    EXPECT_EQ(w.Capacity(), 5);
    EXPECT_EQ(Words(w), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(Array, InsertAtBounds) {
    QZArray<QZRefPtr<Obj>> a;
    a.Add(new Obj(1));
    a.Add(new Obj(3));
    EXPECT_TRUE(a.InsertAt(1, new Obj(2)));
    EXPECT_TRUE(a.InsertAt(3, new Obj(4)));   // at count: appends
    EXPECT_FALSE(a.InsertAt(5, new Obj(9)));  // beyond count: nothing
    EXPECT_FALSE(a.InsertAt(-1, new Obj(9)));
    EXPECT_TRUE(a.InsertAt(0, new Obj(0)));
    EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Array, RemoveReleasesAndShifts) {
    QZRefPtr<Obj> keep(new Obj(2));
    QZArray<QZRefPtr<Obj>> a;
    a.Add(new Obj(1));
    a.Add(keep);
    a.Add(new Obj(3));
    // One reference is the local keep, the other the array's slot.
    EXPECT_EQ(keep->RefCount(), 2);
    QZRefPtr<Obj> stranger(new Obj(2));
    // Removal matches by pointer, so an object with an equal value at another address is not
    // found.
    EXPECT_FALSE(a.Remove(stranger.Get()));
    EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(a.Remove(keep.Get()));
    EXPECT_EQ(keep->RefCount(), 1);
    EXPECT_EQ(Values(a), (std::vector<int>{1, 3}));
    EXPECT_FALSE(a[2]);  // the freed slot holds nothing

    QZWordArray w;
    // On an empty array Remove only reports false; with duplicates just the first match goes, so
    // {5, 6, 5} becomes {6, 5}.
    EXPECT_FALSE(w.Remove(5u));
    for (uint32_t v : {5u, 6u, 5u}) w.Add(v);
    EXPECT_TRUE(w.Remove(5u));
    EXPECT_EQ(Words(w), (std::vector<uint32_t>{6, 5}));
}

TEST(Array, InsertRangeFromAnotherArrayAndFromItself) {
    QZArray<QZRefPtr<Obj>> a, b;
    for (int i = 0; i < 3; ++i) a.Add(new Obj(i));
    for (int i = 10; i < 14; ++i) b.Add(new Obj(i));
    // Arguments are target index, source, source start and count: b[1] and b[2] go in ahead of
    // a[1].
    EXPECT_TRUE(a.InsertRange(1, b, 1, 2));
    EXPECT_EQ(Values(a), (std::vector<int>{0, 11, 12, 1, 2}));
    // The inserted element is now held by both arrays.
    EXPECT_EQ(b[1]->RefCount(), 2);

    // Rejected ranges change nothing.
    EXPECT_FALSE(a.InsertRange(0, b, 3, 2));   // past the source block
    EXPECT_FALSE(a.InsertRange(6, b, 0, 1));   // past the count
    EXPECT_FALSE(a.InsertRange(0, b, -1, 1));
    // A zero count is refused rather than counted as success.
    EXPECT_FALSE(a.InsertRange(0, b, 0, 0));
    EXPECT_FALSE(a.InsertRange(0, QZArray<QZRefPtr<Obj>>(), 0, 1));
    EXPECT_EQ(a.Count(), 5);

    QZArray<QZRefPtr<Obj>> c;
    for (int i = 0; i < 4; ++i) c.Add(new Obj(i));  // full: the insertion must grow
    // Inserting all of c into itself reads the source as it was before the insert, so the copied 0
    // to 3 lands whole at index 2.
    EXPECT_TRUE(c.InsertRange(2, c, 0, 4));
    EXPECT_EQ(Values(c), (std::vector<int>{0, 1, 0, 1, 2, 3, 2, 3}));

    QZWordArray w;
    for (uint32_t i = 0; i < 3; ++i) w.Add(i);
    w.Reserve(16);  // room enough: inserted in place
    // Even in place, the self-insert copies the original three before they shift.
    EXPECT_TRUE(w.InsertRange(0, w, 0, 3));
    EXPECT_EQ(Words(w), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
}

TEST(Array, SharedBlockIsLeftToTheOtherHolder) {
    QZArray<QZRefPtr<Obj>> a;
    for (int i = 0; i < 3; ++i) a.Add(new Obj(i));
    QZArray<QZRefPtr<Obj>> b = a;
    // Copy construction shares the block instead of copying elements.
    EXPECT_EQ(a.GetBlock(), b.GetBlock());

    b.Add(new Obj(7));          // room left in the shared block: still copied first
    a.Add(new Obj(8));
    EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 8}));
    EXPECT_EQ(Values(b), (std::vector<int>{0, 1, 2, 7}));

    QZArray<QZRefPtr<Obj>> c = a;
    const auto* shared = c.GetBlock();
    // Shrinking a shared copy gives c its own two-element block, and a keeps the original block as
    // it was.
    EXPECT_TRUE(c.SetStorage(2));
    EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 8}));
    EXPECT_EQ(a.GetBlock(), shared);
    EXPECT_EQ(Values(c), (std::vector<int>{0, 1}));

    QZArray<QZRefPtr<Obj>> d = a;
    // d shares a's elements, so a[0]'s pointer is found in d; the Remove and the SetAt then work
    // on d's own copy of the block.
    EXPECT_TRUE(d.Remove(a[0].Get()));
    EXPECT_TRUE(d.SetAt(0, new Obj(5)));
    EXPECT_EQ(Values(a), (std::vector<int>{0, 1, 2, 8}));
    EXPECT_EQ(Values(d), (std::vector<int>{5, 2, 8}));
}

TEST(Array, ShrinkReleasesDroppedElements) {
    QZRefPtr<Obj> last(new Obj(3));
    QZArray<QZRefPtr<Obj>> a;
    a.Add(new Obj(1));
    a.Add(last);
    EXPECT_TRUE(a.SetStorage(1));
    EXPECT_EQ(a.Count(), 1);
    // The dropped element's reference is released, leaving only the local one.
    EXPECT_EQ(last->RefCount(), 1);
    // A negative size is taken as zero and empties the storage.
    EXPECT_TRUE(a.SetStorage(-5));
    EXPECT_EQ(a.Capacity(), 0);
}

TEST(Array, MoveRangeChecksAndOverlaps) {
    QZWordArray a;
    for (uint32_t i = 0; i < 6; ++i) a.Add(i);
    // Arguments are source, source index, target, target index and count. The ranges overlap here,
    // and the copy still sees the original values, as with memmove.
    EXPECT_TRUE(QZWordArray::MoveRange(a, 0, a, 2, 4));
    EXPECT_EQ(Words(a), (std::vector<uint32_t>{0, 1, 0, 1, 2, 3}));
    EXPECT_TRUE(QZWordArray::MoveRange(a, 2, a, 0, 4));
    EXPECT_EQ(Words(a), (std::vector<uint32_t>{0, 1, 2, 3, 2, 3}));
    // 5 + 4 = 9 exceeds the 8 slots of a block grown for six elements.
    EXPECT_FALSE(QZWordArray::MoveRange(a, 5, a, 0, 4));  // past the block's slots
    EXPECT_FALSE(QZWordArray::MoveRange(a, 0, a, -1, 1));
    EXPECT_FALSE(QZWordArray::MoveRange(QZWordArray(), 0, a, 0, 1));
}

TEST(Array, DetachAllClosesAndReleasesEveryElement) {
    int closed = 0;
    QZRefPtr<Obj> watched(new Obj(1, &closed));
    QZArray<QZRefPtr<Obj>> a;
    a.Add(watched);
    a.Add(new Obj(2, &closed));
    // The null slot is skipped, so only the two real elements are closed.
    a.Add(nullptr);
    a.DetachAll();
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(a.Count(), 0);
    // The array's reference is dropped, leaving watched's local one.
    EXPECT_EQ(watched->RefCount(), 1);
}

TEST(Array, IdsAndStrings) {
    QZArray<QZUuid> ids;
    for (uint8_t i = 0; i < 5; ++i) {
        // Only the first byte is set, to i, so it tells the ids apart.
        uint8_t bytes[16] = {i};
        ids.Add(QZUuid::FromBytes(bytes));
    }
    EXPECT_TRUE(ids.InsertRange(1, ids, 3, 2));
    std::vector<int> firsts;
    for (int32_t i = 0; i < ids.Count(); ++i) firsts.push_back(ids[i].Bytes()[0]);
    // ids[3] and ids[4] go in at index 1, ahead of the old 1, 2, 3 and 4.
    EXPECT_EQ(firsts, (std::vector<int>{0, 3, 4, 1, 2, 3, 4}));

    QZString name = QZString(u"IMG_0001").Clone();
    QZArray<QZString> names;
    for (int i = 0; i < 9; ++i) names.Add(name);  // grown in place twice
    // One reference from name plus one for each of the nine slots.
    EXPECT_EQ(name.GetRefCount(), 10);
    QZArray<QZString> copy = names;
    EXPECT_TRUE(copy.SetAt(0, QZString(u"other")));
    EXPECT_TRUE(names[0] == name);
    // Writing to the shared copy first gives it its own block holding nine more references, and
    // then slot 0 is replaced: 1 + 9 in names + 8 in copy = 18.
    EXPECT_EQ(name.GetRefCount(), 18);
    copy.SetStorage(1);
    names.RemoveAll();
    // Shrinking copy to one slot drops its 8, and RemoveAll drops the 9, leaving the local one.
    EXPECT_EQ(name.GetRefCount(), 1);
    EXPECT_TRUE(copy[0] == QZString(u"other"));
    copy.Add(QZString());
    EXPECT_TRUE(copy[1].IsSharedEmpty());

}

TEST(Array, RawBlock) {
    QZRefPtr<QZBlock> raw;
    ASSERT_TRUE(QZBlock::CreateRef(raw, 33));
    EXPECT_EQ(raw->Size(), 33);
    // The last of the 33 bytes reads back as zero.
    EXPECT_EQ(raw->Data()[32], 0);
    EXPECT_FALSE(QZBlock::Create(-1));
}

TEST(Array, ArraysOfEventsShareTheirChains) {
    struct Counter : QZMTRefClass {
        int calls = 0;
        void OnFire(void*, void*) { ++calls; }
    };
    QZRefPtr<Counter> counter(new Counter);
    QZArray<QZEvent> events;
    for (int i = 0; i < 5; ++i) {
        QZEvent ev;
        ev += QZMakeDelegate<&Counter::OnFire>(counter);
        ASSERT_TRUE(events.Add(ev));
    }
    // The local pointer plus one for each of the five events the array holds.
    EXPECT_EQ(counter->RefCount(), 6);
    for (int32_t i = 0; i < events.Count(); ++i) events[i].Fire(nullptr, nullptr);
    EXPECT_EQ(counter->calls, 5);
    events.SetStorage(2);
    // Dropping three events releases their three references.
    EXPECT_EQ(counter->RefCount(), 3);
}

TEST(TArray, GrowsByHalfFromEight) {
    QZTArray<void*> p;
    ASSERT_TRUE(p.SetSize(1));
    // The first growth goes straight to 8 slots.
    EXPECT_EQ(p.Capacity(), 8);
    ASSERT_TRUE(p.SetSize(20));
    // 20 is more than 8 grown by half (12), so it is taken exactly; 21 then grows 20 by half to
    // 30.
    EXPECT_EQ(p.Capacity(), 20);
    ASSERT_TRUE(p.SetSize(21));
    EXPECT_EQ(p.Capacity(), 30);
    EXPECT_FALSE(p.SetSize(-1));

    QZTArray<QZRefPtr<Obj>> refs;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(refs.Add(new Obj(i)));
    // The ninth add passes 8 and grows it by half to 12.
    EXPECT_EQ(refs.Capacity(), 12);
    EXPECT_EQ(refs[8]->value, 8);
    // The array holds the only reference to each element.
    EXPECT_EQ(refs[0]->RefCount(), 1);
}

}  // namespace
