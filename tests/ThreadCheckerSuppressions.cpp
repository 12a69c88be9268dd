// Linked into the test programs, and the volume host they start, of ThreadSanitizer builds only:
// reports the thread checker cannot judge, because the synchronisation behind them happens in
// libraries not built for it.
//
// - An exception handed from one thread to another through std::exception_ptr is counted inside
//   the C++ runtime library. The thread that drops the last reference frees the exception after
//   every other thread is done with it, but the checker cannot see the counts and reports the
//   free as racing with another thread's earlier reads of it.
// - GLib's own locks are raw futexes, so the hand-over between the caller and GLib's D-Bus worker
//   thread (under the Secret Service store) looks like a race inside GLib. Only reports whose
//   stacks run through those libraries are excused.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n"
           "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libsecret-1.so\n";
}
