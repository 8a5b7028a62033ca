// Caps on what the photo server accepts from peers on the network: every count, length and time-out
// that bounds what a phone or another server can make this process do is named here.
#pragma once
