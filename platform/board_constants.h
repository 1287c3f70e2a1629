// Fixed facts of the board, shared by the start-up assembly and the C++ code.
#ifndef PLATFORM_BOARD_CONSTANTS_H
#define PLATFORM_BOARD_CONSTANTS_H

// 16550-compatible UART, reached through the uncached KSEG1 window.
#define UART_BASE 0xB8020000
#define UART_HOLDING_REGISTER_OFFSET 0x00
#define UART_LINE_STATUS_OFFSET 0x14
#define UART_LINE_STATUS_HOLDING_EMPTY 0x20

#define CACHE_LINE_SIZE 32
#define CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE 0x15
#define CACHE_OP_INSTRUCTION_HIT_INVALIDATE 0x10

#define LINK_ADDRESS 0x81800000
#define KERNEL_LOAD_ADDRESS 0x80060000
// The kernel must end below the loader's link address.
#define KERNEL_AREA_SIZE (LINK_ADDRESS - KERNEL_LOAD_ADDRESS)
#define STACK_SIZE 0x2000
#define ZERO_AREA_SIZE 32

// Coprocessor-0 register numbers (select 0).
#define CP0_COUNT 9
#define CP0_COMPARE 11
#define CP0_STATUS 12
#define CP0_CAUSE 13
#define CP0_CONFIG 16
#define CP0_WATCHLO 18
#define CP0_WATCHHI 19

// Status: CU0 set; IE, EXL, ERL and KSU cleared by OR then XOR.
#define STATUS_SET_BITS 0x1000001F
#define STATUS_CLEAR_BITS 0x0000001F
// Config: K0 = 3, cacheable non-coherent write-back.
#define CONFIG_K0_MASK 0x00000007
#define CONFIG_K0_CACHEABLE_WRITEBACK 3

#endif
