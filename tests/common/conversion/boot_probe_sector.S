# A partition boot sector for the tests of the master boot code: it reports
# what it was started with on the debug console (port 0xE9): "booted", the
# drive number in DL, DS and SI (two bytes each, low first) and the 16 bytes
# at DS:SI, then ends the emulator through its exit port (0xF4).

        .code16
        .set    LOAD, 0x7C00
        .text
start:
        movw    %dx, %bp
        movw    $0xE9, %dx
        movw    $(text - start + LOAD), %di
marker:
        movb    %cs:(%di), %al
        testb   %al, %al
        jz      registers
        outb    %al, %dx
        incw    %di
        jmp     marker
registers:
        movw    %bp, %ax
        outb    %al, %dx
        movw    %ds, %ax
        outb    %al, %dx
        movb    %ah, %al
        outb    %al, %dx
        movw    %si, %ax
        outb    %al, %dx
        movb    %ah, %al
        outb    %al, %dx
        movw    $16, %cx
entry:
        lodsb
        outb    %al, %dx
        loop    entry
        movb    $0x31, %al
        outb    %al, $0xF4
stop:
        cli
        hlt
        jmp     stop
text:
        .asciz  "booted"
        .org    510
        .byte   0x55, 0xAA
