// Indexed loads: with the DSP ASE, GCC emits lwx and lbux for these.
unsigned word_at(const unsigned *base, int index) { return base[index]; }
unsigned byte_at(const unsigned char *base, int index) { return base[index]; }
