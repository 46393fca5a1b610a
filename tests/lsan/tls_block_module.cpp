// A module with a thread-local block, loaded at run time by tls_block_probe: the C library
// allocates the block of each thread with malloc when the thread first uses it.
namespace {
thread_local char g_block[48];
}  // namespace

extern "C" __attribute__((visibility("default"))) char* tls_block() { return g_block; }
