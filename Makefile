# Zarvik kernel loader.
#   make                         target objects, host tools, object sizes
#   make test                    set-up, every build, every test
#   make image KERNEL=file       build/image/loader.bin and loader.elf
#   make run [KERNEL=file]       build an image and boot it on the emulated board
#   make bench                   instruction and size figures
#   make fuzz [FUZZ_SECONDS=n] [FUZZ_JOBS=n]
#                                fuzz the boot sequence (clang, libFuzzer)

CROSS_COMPILE ?= mips-linux-gnu-
LZMA_SDK_DIR ?= $(CURDIR)/.cache/lzma-sdk
BUILD ?= build
OUT ?= $(BUILD)/image
KERNEL ?=
LZMA_LC ?= 1
LZMA_LP ?= 2
LZMA_PB ?= 2
LZMA_DICT ?= 8388608

TARGET_DIR := $(BUILD)/target
HOST_DIR := $(BUILD)/host
TEST_DIR := $(BUILD)/tests
JOBS ?= $(shell nproc)

export CROSS_COMPILE LZMA_SDK_DIR

# --- target: freestanding MIPS32 Release 2, big-endian ------------------------
TARGET_ARCH := -EB -march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -G0
TARGET_WARNINGS := -Wall -Wextra -Werror
TARGET_CODEGEN := -O2 -ffreestanding -fno-common -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections
TARGET_CXXFLAGS := $(TARGET_ARCH) $(TARGET_CODEGEN) $(TARGET_WARNINGS) -std=c++17 \
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -I. \
  -isystem $(LZMA_SDK_DIR)/C -DZ7_LZMA_PROB32
TARGET_ASFLAGS := $(TARGET_ARCH) $(TARGET_WARNINGS) -I.
# The SDK's sources are built as they are; their own warnings are theirs.
TARGET_SDK_CFLAGS := $(TARGET_ARCH) $(TARGET_CODEGEN) -std=c11 -w -DZ7_LZMA_PROB32

TARGET_CXX_SOURCES := $(sort $(wildcard console/*.cpp loader/*.cpp platform/mips/*.cpp))
TARGET_ASM_SOURCES := $(sort $(wildcard startup/*.S))
TARGET_OBJECTS := $(patsubst %.S,$(TARGET_DIR)/%.o,$(TARGET_ASM_SOURCES)) \
  $(patsubst %.cpp,$(TARGET_DIR)/%.o,$(TARGET_CXX_SOURCES)) \
  $(TARGET_DIR)/lzma_sdk/LzmaDec.o

.PHONY: all setup target host tests test image run bench clean sizes

all: target host sizes

setup:
	@bash scripts/setup.sh

target: setup
	@$(MAKE) --no-print-directory target-objects

.PHONY: target-objects
target-objects: $(TARGET_OBJECTS)

$(TARGET_DIR)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CROSS_COMPILE)g++ $(TARGET_CXXFLAGS) -MMD -MP -c $< -o $@

$(TARGET_DIR)/%.o: %.S
	@mkdir -p $(dir $@)
	$(CROSS_COMPILE)gcc $(TARGET_ASFLAGS) -MMD -MP -c $< -o $@

# The SDK's decoder is compiled through the file that checks its internals.
$(TARGET_DIR)/lzma_sdk/LzmaDec.o: loader/lzma_sdk_decoder.c $(LZMA_SDK_DIR)/C/LzmaDec.c
	@mkdir -p $(dir $@)
	$(CROSS_COMPILE)gcc $(TARGET_SDK_CFLAGS) -I. -I"$(LZMA_SDK_DIR)/C" -MMD -MP -c $< -o $@

-include $(TARGET_OBJECTS:.o=.d)

sizes: target
	@echo "Target objects:"
	@$(CROSS_COMPILE)size $(TARGET_OBJECTS)

# --- host: tools and the emulated board ----------------------------------------
host: setup
	@cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Release \
	  -DLZMA_SDK_DIR="$(LZMA_SDK_DIR)" -DCROSS_COMPILE="$(CROSS_COMPILE)" >/dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS)

# --- image: one kernel into loader.bin and loader.elf ---------------------------
# KERNEL and OUT reach the script through the environment, so no path is ever
# parsed by a shell.
image: export IMAGE_KERNEL := $(KERNEL)
image: export IMAGE_OUT := $(OUT)
image: target host
	@bash image/build_image.sh --kernel "$$IMAGE_KERNEL" --out "$$IMAGE_OUT" \
	  --objects "$(TARGET_DIR)" --packer "$(HOST_DIR)/image/lzma_pack" \
	  --lc "$(LZMA_LC)" --lp "$(LZMA_LP)" --pb "$(LZMA_PB)" --dictionary "$(LZMA_DICT)"

# --- tests: sanitized host build, then everything under ctest --------------------
tests: target host sample-kernel
	@cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DLOADER_SANITIZE=ON \
	  -DLZMA_SDK_DIR="$(LZMA_SDK_DIR)" -DCROSS_COMPILE="$(CROSS_COMPILE)" \
	  -DLOADER_TARGET_DIR="$(CURDIR)/$(TARGET_DIR)" -DLOADER_HOST_DIR="$(CURDIR)/$(HOST_DIR)" \
	  -DSAMPLE_KERNEL="$(CURDIR)/$(SAMPLE_KERNEL_BIN)" >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: tests
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_CI_SECONDS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

include sample_kernel/sample_kernel.mk

# --- run: an image of the sample kernel, or of KERNEL, booted on the board ------
# The board's UART bytes go to the terminal as they arrive; after the hand-over
# the kernel runs on for RUN_KERNEL_INSTRUCTIONS or until it halts.
BOOT_ARGS ?= 0x00000001,0x80001000,0x80002000,0x04000000
RUN_KERNEL_INSTRUCTIONS ?= 2000000000
run: export RUN_KERNEL := $(KERNEL)
run: export RUN_OUT := $(OUT)
run: target host $(if $(KERNEL),,sample-kernel)
	@$(MAKE) --no-print-directory image KERNEL="$${RUN_KERNEL:-$(SAMPLE_KERNEL_BIN)}"
	@echo "Booting $$RUN_OUT/loader.elf on the emulated board (a0-a3: $(BOOT_ARGS)):"
	@"$(HOST_DIR)/board/emulated_board" --args "$(BOOT_ARGS)" \
	  --run-kernel "$(RUN_KERNEL_INSTRUCTIONS)" "$$RUN_OUT/loader.elf"

# --- bench: instructions per unpacked byte, sizes, compression time ------------
bench: target host sample-kernel
	@bash scripts/bench.sh "$(BUILD)"

# --- fuzz: libFuzzer over the boot sequence, built with clang ----------------
# `make fuzz` runs it for FUZZ_SECONDS; `make test` runs it briefly. With
# FUZZ_JOBS above 1, libFuzzer's fork mode runs that many processes over one
# corpus. The corpus grows in $(FUZZ_DIR)/corpus; a failing input is kept in
# $(FUZZ_DIR)/crashes.
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_CI_SECONDS ?= 30
FUZZ_SEEDS := ../shared/testdata/xz-lzma
FUZZ_FORK := $(if $(filter-out 1,$(FUZZ_JOBS)),-fork=$(FUZZ_JOBS))

.PHONY: fuzz fuzz-build
fuzz-build: setup
	@cmake -S fuzz -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DLZMA_SDK_DIR="$(LZMA_SDK_DIR)" >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes
	@bash fuzz/write_seeds.sh $(FUZZ_DIR)/seeds
	@if [ -d "$(FUZZ_SEEDS)" ]; then cp "$(FUZZ_SEEDS)"/*.lzma $(FUZZ_DIR)/seeds/; fi
	@echo "fuzz: boot sequence for $(FUZZ_SECONDS) s in $(FUZZ_JOBS) job(s)"
	@cd $(FUZZ_DIR) && ./boot_sequence_fuzzer $(FUZZ_FORK) -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=8192 -timeout=10 -rss_limit_mb=4096 -artifact_prefix=crashes/ \
	  corpus seeds >last_run.log 2>&1 || { tail -40 last_run.log; exit 1; }
	@grep -E 'cov: ' $(FUZZ_DIR)/last_run.log | tail -1 | sed 's/^/fuzz: /'

clean:
	rm -rf $(BUILD)
