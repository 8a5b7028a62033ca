/*
 * Picks a scanner by the kind number a source reports; File and Network sources are also checked
 * with dynamic_cast, and nothrow new makes a failed allocation return null, as an unknown kind
 * does.
 */
#include "library/indexing/create_source_watcher.h"

#include <new>

#include "library/indexing/folder_scan.h"
#include "library/indexing/mdb_watcher.h"
#include "library/indexing/network_watcher.h"
#include "library/sources/source.h"

SourceWatcher* CreateSourceWatcher(PhotoSource* source) {
    if (!source) return nullptr;
    switch (source->GetType()) {
        case kSourceTypeFile: {
            // The kind number alone does not make a FileSource; its folder is the FileSource's.
            auto* file = dynamic_cast<FileSource*>(source);
            return file ? new (std::nothrow) FileSourceWatcher(file, file->GetFolder()) : nullptr;
        }
        // MDB and Local kinds share one scanner, built from the plain source without a cast.
        case kSourceTypeMdb:
        case kSourceTypeLocal: return new (std::nothrow) MdbSourceWatcher(source);
        case kSourceTypeNetwork: {
            // A source reporting the Network kind but of another class gets no scanner.
            auto* network = dynamic_cast<NetworkSource*>(source);
            return network ? new (std::nothrow) NetworkSourceWatcher(network) : nullptr;
        }
        default: return nullptr;
    }
}
