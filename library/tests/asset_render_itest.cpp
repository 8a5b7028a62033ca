// Rendering of PNG, GIF and video files that the system's ffmpeg made; a video's picture is the
// frame the real FFmpeg program grabs.
#include "library/assets/asset_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "library/render_request.h"
#include "library/tests/file_asset_fixture.h"

namespace {

// Runs the command through the shell with its output discarded; true only when the shell's exit
// status is zero.
bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class AssetRenderFilesTest : public FileAssetFixture {
protected:
    static void SetUpTestSuite() {
        // Without ffmpeg, s_media stays null, and SetUp then skips each test rather than failing
        // it.
        if (!RunQuietly("command -v ffmpeg")) return;
        s_media = new KelvoTempDir();
        const std::string d = s_media->Path() + "/";
        // The lavfi testsrc input is a coloured 320x240 pattern at 10 frames a second. It yields
        // one frame each as PNG and GIF, and one second of H.264 in MP4. The && chain stops at the
        // first failed command and leaves s_ok false.
        const std::string source = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10 ";
        s_ok = RunQuietly(source + "-frames:v 1 " + d + "photo.png") &&
               RunQuietly(source + "-frames:v 1 " + d + "photo.gif") &&
               RunQuietly(source + "-t 1 -c:v libx264 -pix_fmt yuv420p " + d + "clip.mp4");
    }
    static void TearDownTestSuite() {
        delete s_media;
        s_media = nullptr;
    }
    // A missing ffmpeg skips the test, but media that could not be made fails it; the environment
    // is then given ffmpeg by bare name.
    void SetUp() override {
        if (!s_media) GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(s_ok) << "the test media could not be made";
        FileAssetFixture::SetUp();
        m_env->SetFfmpegPath(QZString(u"ffmpeg"));
    }

    static std::string ReadMedia(const std::string& name) {
        std::ifstream in(s_media->Join(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    static KelvoTempDir* s_media;
    static bool s_ok;
};

KelvoTempDir* AssetRenderFilesTest::s_media = nullptr;
bool AssetRenderFilesTest::s_ok = false;

// How far the picture is from the grey stand-in, at its most.
int MaxDistanceFromGrey(const QZPicture* p) {
    // Samples every seventh pixel in each direction over three interleaved channels, so the
    // picture is taken as three bytes per pixel.
    int most = 0;
    for (int32_t y = 0; y < p->Height(); y += 7)
        for (int32_t x = 0; x < p->Width(); x += 7)
            for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(p->GetRow(y)[3 * x + c] - kRenderStandInGrey));
    return most;
}

TEST_F(AssetRenderFilesTest, PngGifAndVideoRenderByTheSameRules) {
    struct Case {
        const char* name;
        uint32_t format;
    } cases[] = {{"photo.png", kAssetFormatPng}, {"photo.gif", kAssetFormatGif}, {"clip.mp4", kAssetFormatVideo}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = ReadMedia(c.name);
        bool scanned = false;
        QZRefPtr<FileAsset> asset = Scan(c.name, file, c.format, &scanned);
        ASSERT_TRUE(scanned);
        ASSERT_EQ(asset->GetWidth(), 320);

        // A request with no size or quality set is expected to hand back the file's own bytes
        // unchanged.
        QZRefPtr<RenderRequest> whole(new RenderRequest());
        whole->wantPicture = true;
        ASSERT_TRUE(asset->RenderPreview(whole));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole->pictureBytes.GetData()),
                              size_t(whole->pictureBytes.GetSize())),
                  file);

        // Orientation 6 with upright set turns the 160x120 box, so the decoded result is 120 wide
        // and 160 high.
        asset->SetOrientation(6);
        QZRefPtr<RenderRequest> r(new RenderRequest());
        r->wantPicture = true;
        r->width = 160;
        r->height = 120;
        r->quality = 80;
        r->upright = true;
        ASSERT_TRUE(asset->RenderPreview(r));
        QZRefPtr<QZPicture> out = QZDecodeJpegFromMemory(r->pictureBytes.GetData(), r->pictureBytes.GetSize());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Width(), 120);
        EXPECT_EQ(out->Height(), 160);
        // The test pattern's colours, not the stand-in.
        EXPECT_GT(MaxDistanceFromGrey(out), 100);
    }
}

}  // namespace
