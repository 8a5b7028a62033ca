// Renders arbitrary bytes as the file of a photo asset. The first 12 bytes choose the file's
// format, the orientation in effect, whether to turn upright, a crop, the picture's size and the
// aspect box (small sizes, so each input stays quick; the size caps have their own tests); the
// rest is the file. A render may fail but never crash, and a picture it delivers has the asked
// size (turned when it turns sides).
#include <cstddef>
#include <cstdint>

#include "foundation/streams.h"
#include "library/assets/asset.h"
#include "library/assets/asset_list.h"
#include "library/render_request.h"

namespace {

class FuzzAsset : public Asset {
public:
    FuzzAsset(AssetList* list, const uint8_t* data, int32_t size) : Asset(list), m_data(data), m_size(size) {}
    QZRefPtr<QZStream> OpenStream(int64_t* size) override {
        *size = m_size;
        return QZRefPtr<QZStream>(new QZMemoryStream(m_data, m_size));
    }
    void WriteExtra(QZValueWriter*) override {}
    bool ReadExtra(QZValueReader*) override { return true; }
    void Set(uint32_t format, int32_t orientation, const int8_t crop[4]) {
        m_mediaType = kAssetMediaPhoto;
        m_fileFormat = m_nativeFormat = format;
        SetOrientation(orientation);
        m_width = 64;
        m_height = 48;
        if (crop[0] != 0) {
            m_fullWidth = 64;
            m_fullHeight = 48;
            m_cropLeft = crop[1];
            m_cropBottom = crop[2];
            m_width = crop[3];
            m_height = crop[0];
        }
    }

private:
    const uint8_t* m_data;
    int32_t m_size;
};

constexpr size_t kHead = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHead || size > INT32_MAX) return 0;
    QZRefPtr<AssetList> list(new AssetList(nullptr));
    QZRefPtr<FuzzAsset> asset(new FuzzAsset(list, data + kHead, int32_t(size - kHead)));
    const int8_t crop[4] = {int8_t(data[3]), int8_t(data[4]), int8_t(data[5]), int8_t(data[6])};
    asset->Set(1 + data[0] % 3, data[1] % 9, crop);

    QZRefPtr<RenderRequest> request(new RenderRequest());
    request->upright = data[2] & 1;
    request->wantPicture = true;
    request->quality = 1 + data[2] % 100;
    request->width = int8_t(data[7]);
    request->height = int8_t(data[8]);
    request->wantAspectCrop = data[2] & 2;
    request->aspectWidth = int8_t(data[9]);
    request->aspectHeight = int8_t(data[10]);
    request->aspectQuality = int8_t(data[11]);
    if (asset->RenderPreview(request)) {
        const bool turned = request->upright && asset->GetOrientation() >= 5 && asset->GetOrientation() <= 8;
        const int32_t w = turned ? request->height : request->width;
        const int32_t h = turned ? request->width : request->height;
        if (request->pictureWidth != w || request->pictureHeight != h) __builtin_trap();
        if (request->pictureBytes.IsEmpty()) __builtin_trap();
    }
    list->Discard();
    return 0;
}
