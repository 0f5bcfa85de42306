// <FinderSync/FinderSync.h> for the GNUstep test build: the declarations that the macOS
// sources compile against, and what a test does that the Finder does on macOS.
#pragma once

#import "platform/apple/finder_sync_declarations.h"

NS_ASSUME_NONNULL_BEGIN

@interface FIFinderSyncController (QuelmTestFinder)
// Makes `urls` the Finder's selection, as the Finder sets it for a menu request and the
// action that follows; nil for none.
+ (void)quelmTestSetSelectedItemURLs:(nullable NSArray<NSURL*>*)urls;
@end

NS_ASSUME_NONNULL_END
