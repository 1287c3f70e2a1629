# The sample kernel: a freestanding MIPS program run from its first byte at the
# kernel load address, padded with generated data so unpacking is real work.
#   make sample-kernel            $(BUILD)/sample_kernel/sample_kernel.bin
#   SAMPLE_KERNEL_PADDING=bytes   the padding's length (default 3 MiB)

HOST_CXX ?= g++
SAMPLE_KERNEL_PADDING ?= 3145728
SAMPLE_KERNEL_DIR := $(BUILD_DIR)/sample_kernel
SAMPLE_KERNEL_BIN := $(SAMPLE_KERNEL_DIR)/sample_kernel.bin
SAMPLE_KERNEL_PACK := $(SAMPLE_KERNEL_DIR)/pack_sample_kernel
SAMPLE_KERNEL_CXXFLAGS := $(TARGET_ARCH) -O2 -ffreestanding -fno-builtin \
  -fno-tree-loop-distribute-patterns -fno-common -fno-stack-protector \
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-exceptions -fno-rtti \
  -fno-threadsafe-statics -std=c++17 $(TARGET_WARNINGS) -I.
SAMPLE_KERNEL_OBJECTS := $(SAMPLE_KERNEL_DIR)/start.o $(SAMPLE_KERNEL_DIR)/sample_kernel.o

.PHONY: sample-kernel
sample-kernel: $(SAMPLE_KERNEL_BIN)

$(SAMPLE_KERNEL_DIR)/start.o: sample_kernel/start.S platform/board_constants.h
	@mkdir -p $(SAMPLE_KERNEL_DIR)
	$(CROSS_COMPILE)gcc $(TARGET_ASFLAGS) -c $< -o "$@"

$(SAMPLE_KERNEL_DIR)/sample_kernel.o: sample_kernel/sample_kernel.cpp \
  sample_kernel/padding_generator.h sample_kernel/sample_image.h
	@mkdir -p $(SAMPLE_KERNEL_DIR)
	$(CROSS_COMPILE)g++ $(SAMPLE_KERNEL_CXXFLAGS) -c $< -o "$@"

$(SAMPLE_KERNEL_DIR)/sample_kernel.elf: $(SAMPLE_KERNEL_OBJECTS) sample_kernel/sample_kernel.ld
	$(CROSS_COMPILE)ld -EB -nostdlib -T sample_kernel/sample_kernel.ld \
	  -Map $(SAMPLE_KERNEL_DIR)/sample_kernel.map $(SAMPLE_KERNEL_OBJECTS) -o "$@"

$(SAMPLE_KERNEL_DIR)/sample_kernel_code.bin: $(SAMPLE_KERNEL_DIR)/sample_kernel.elf
	$(CROSS_COMPILE)objcopy -O binary -j .text "$<" "$@"

$(SAMPLE_KERNEL_PACK): sample_kernel/pack_sample_kernel.cpp \
  sample_kernel/padding_generator.h sample_kernel/sample_image.h platform/board_constants.h
	@mkdir -p $(SAMPLE_KERNEL_DIR)
	$(HOST_CXX) -std=c++17 -O2 -Wall -Wextra -Werror -I. $< -o "$@"

# A stamp named after the padding's length rebuilds the image when it changes.
SAMPLE_KERNEL_STAMP := $(SAMPLE_KERNEL_DIR)/padding-$(SAMPLE_KERNEL_PADDING).stamp

$(SAMPLE_KERNEL_STAMP):
	@mkdir -p $(SAMPLE_KERNEL_DIR)
	@rm -f $(SAMPLE_KERNEL_DIR)/padding-*.stamp
	@touch "$@"

$(SAMPLE_KERNEL_BIN): $(SAMPLE_KERNEL_DIR)/sample_kernel_code.bin $(SAMPLE_KERNEL_PACK) $(SAMPLE_KERNEL_STAMP)
	$(SAMPLE_KERNEL_PACK) "$<" $(SAMPLE_KERNEL_PADDING) "$@"

# On a fresh machine the cross tools come with the set-up step.
$(SAMPLE_KERNEL_OBJECTS) $(SAMPLE_KERNEL_PACK): | setup
