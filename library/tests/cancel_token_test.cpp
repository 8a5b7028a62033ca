/*
 * Checks the callback form of the cancel token, and that a stop requested from another thread ends
 * a render in progress with a failed result.
 */
#include "library/sources/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "library/render_request.h"
#include "library/tests/store_source_fixture.h"

namespace {

TEST(CancelTokenTest, TheCallbackFormAsksItsFunctionWithItsArgument) {
    struct Probe {
        int calls = 0;
        bool answer = false;
    };
    // The argument arrives as a const pointer, so the cast removes const to count the calls.
    auto ask = [](const void* arg) {
        auto* p = const_cast<Probe*>(static_cast<const Probe*>(arg));
        ++p->calls;
        return p->answer;
    };
    for (bool answer : {false, true}) {
        Probe probe{0, answer};
        CancelCallbackToken token(ask, &probe);
        EXPECT_EQ(token.IsCancelled(), answer);
        EXPECT_EQ(probe.calls, 1);
    }
    // With no function or no thread to ask, a token reports not cancelled.
    CancelCallbackToken none(nullptr, nullptr);
    EXPECT_FALSE(none.IsCancelled());
    CancelToken noThread(nullptr);
    EXPECT_FALSE(noThread.IsCancelled());
}

// Renders an asset with the thread's token as the render's cancel test. The first time the render
// asks, the test is held until the thread was asked to stop from outside, so the stop arrives
// while the render is in progress.
class RenderThread : public QZThread {
public:
    explicit RenderThread(Asset* asset) : m_asset(asset) {}

    // rendered stays -1 until Run ends, then holds 1 or 0 for the render's result.
    std::atomic<bool> asked{false};
    std::atomic<int> rendered{-1};

protected:
    uint32_t Run() override {
        CancelToken token(this);
        m_token = &token;
        QZRefPtr<RenderRequest> request(new RenderRequest());
        request->wantPicture = true;
        request->width = 200;
        request->height = 150;
        request->quality = 90;
        rendered.store(m_asset->RenderPreview(request, &RenderThread::Ask, this) ? 1 : 0);
        // The token lives on Run's stack, so its pointer is cleared before it goes out of scope.
        m_token = nullptr;
        m_asset.Reset();
        return 0;
    }

private:
    static bool Ask(void* self) {
        auto* t = static_cast<RenderThread*>(self);
        // exchange lets only the first call wait, up to 1000 sleeps of 5 ms, for the stop.
        if (!t->asked.exchange(true))
            for (int i = 0; i < 1000 && !t->m_token->IsCancelled(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return t->m_token->IsCancelled();
    }

    QZRefPtr<Asset> m_asset;
    CancelToken* m_token = nullptr;
};

class CancelRenderTest : public StoreSourceFixture {};

TEST_F(CancelRenderTest, AStopFromAnotherThreadReachesARenderInProgress) {
    WriteMobileRecords({0});
    ASSERT_TRUE(m_sources->OpenPreviewStores());
    QZRefPtr<AssetList> list = Keep(QZMakeRef<AssetList>(m_mdb.Get()));
    QZRefPtr<PhoneAsset> asset = MakePhoneAsset(list, 0);
    list->AddAsset(asset);

    QZRefPtr<RenderThread> thread(new RenderThread(asset));
    ASSERT_TRUE(thread->Start());
    // The test thread waits as long for the first cancel test before stopping; rendered of 0 then
    // means the render returned false.
    for (int i = 0; i < 1000 && !thread->asked.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(thread->asked.load());
    ASSERT_TRUE(thread->Stop());
    EXPECT_EQ(thread->rendered.load(), 0);
}

}  // namespace
