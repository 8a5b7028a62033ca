// Each source kind's scanner. The scanners make assets, and the sources sit below the assets, so
// the kinds' factories live here with the scanners.
#include <new>

#include "library/indexing/folder_scan.h"
#include "library/indexing/mdb_watcher.h"
#include "library/indexing/network_watcher.h"
#include "library/sources/source.h"

SourceWatcher* FileSource::CreateWatcher(SourceHandler*) {
    return new (std::nothrow) FileSourceWatcher(this, GetFolder());
}

SourceWatcher* MdbSource::CreateWatcher(SourceHandler*) { return new (std::nothrow) MdbSourceWatcher(this); }

SourceWatcher* LocalSource::CreateWatcher(SourceHandler*) { return new (std::nothrow) MdbSourceWatcher(this); }

SourceWatcher* NetworkSource::CreateWatcher(SourceHandler*) { return new (std::nothrow) NetworkSourceWatcher(this); }
