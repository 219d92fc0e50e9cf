/* Built only with QUON_FUZZ, where every basic block calls the coverage hook:
   the hook of every executable but quon_fuzz, which records (driver.cpp). */
__attribute__((weak)) void __sanitizer_cov_trace_pc(void) {}
