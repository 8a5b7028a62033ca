/*
 * Checks the lists that hold references. Each node holds one reference to its item: Remove drops
 * it, and PopFront passes it to the caller. Two QZPooledList objects can draw nodes from one
 * shared QZFixedPool. While the other list still has nodes, a list's nodes go back to the pool one
 * by one; once both are empty the pool has no blocks left.
 */
#include "foundation/pooled_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Obj : public QZMTRefClass {
public:
    explicit Obj(int v) : value(v) {}
    int value;
};

template <class List>
std::vector<int> Values(const List& list) {
    std::vector<int> v;
    for (auto* n = list.Head(); n; n = n->next) v.push_back(n->item->value);
    return v;
}

TEST(PooledList, PushRemoveAndPopFront) {
    QZRefPtr<Obj> two(new Obj(2));
    QZRefList<Obj> list;
    list.PushBack(new Obj(1));
    auto* node = list.PushBack(two);
    list.PushBack(new Obj(3));
    // The count of 2 is the local pointer plus the node's reference.
    EXPECT_EQ(two->RefCount(), 2);
    list.Remove(node);
    EXPECT_EQ(two->RefCount(), 1);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 3}));
    QZRefPtr<Obj> out;
    EXPECT_TRUE(list.PopFront(out));
    EXPECT_EQ(out->value, 1);
    // The list's reference moved into out, so out is now the only holder.
    EXPECT_EQ(out->RefCount(), 1);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_FALSE(list.PopFront(out));
}

TEST(PooledList, SharedPoolKeepsOtherListsNodes) {
    QZRefPtr<Obj> obj(new Obj(1));
    QZFixedPool* pool = QZPooledList<Obj>::CreateSharedPool(4);
    {
        QZPooledList<Obj> a(pool), b(pool);
        for (int i = 0; i < 5; ++i) a.PushBack(obj);
        for (int i = 0; i < 3; ++i) b.PushBack(obj);
        a.RemoveAll();  // b still has nodes: a's go back one by one
        EXPECT_EQ(pool->LiveCount(), 3u);
        // The count of 4 is the local pointer plus b's three nodes; a's five nodes have released
        // theirs.
        EXPECT_EQ(obj->RefCount(), 4);
        EXPECT_EQ(b.Count(), 3u);
        b.RemoveAll();  // the last holder: the blocks go
        EXPECT_EQ(pool->BlockCount(), 0u);
        EXPECT_EQ(obj->RefCount(), 1);
        b.PushBack(obj);
    }
    // b's destructor releases the node pushed after RemoveAll. The pool is deleted by hand only
    // after both lists are gone, because the lists do not delete it.
    EXPECT_EQ(obj->RefCount(), 1);
    delete pool;
}

}  // namespace
