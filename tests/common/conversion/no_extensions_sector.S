# A first sector for the tests of the master boot code on a BIOS without
# the extended disk calls: it hooks int 13h so that functions 41h and 42h
# answer "not supported" (carry set, AH 1) after writing 'x' (41h) or 'y'
# (42h) to the debug console (port 0xE9), then loads the disk's second
# sector, the MBR under test, to 0000:7C00 and starts it as a BIOS would.

        .code16
        .set    LOAD, 0x7C00
        .set    HERE, 0x8000            # clear of the MBR's own copy at 0x0600
        .text
start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $LOAD, %sp
        movw    %ax, %ds
        movw    %ax, %es
        cld
        movw    $LOAD, %si
        movw    $HERE, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $(moved - start + HERE)
moved:
        movl    0x13 * 4, %eax
        movl    %eax, old - start + HERE
        movw    $(hook - start + HERE), 0x13 * 4
        movw    $0, 0x13 * 4 + 2
        sti
        movw    $0x0201, %ax            # CHS 0/0/2: the disk's second sector
        movw    $LOAD, %bx
        movw    $0x0002, %cx
        xorb    %dh, %dh
        int     $0x13
        jc      stop
        ljmp    $0, $LOAD
stop:
        hlt
        jmp     stop

hook:
        cmpb    $0x41, %ah
        je      refuse41
        cmpb    $0x42, %ah
        je      refuse42
        ljmp    *%cs:old - start + HERE
refuse41:
        movb    $'x', %al
        jmp     refuse
refuse42:
        movb    $'y', %al
refuse:
        pushw   %dx
        movw    $0xE9, %dx
        outb    %al, %dx
        popw    %dx
        movb    $0x01, %ah
        pushw   %bp
        movw    %sp, %bp
        orw     $1, 6(%bp)              # carry in the flags iret restores
        popw    %bp
        iret
old:
        .long   0

        .org    510
        .byte   0x55, 0xAA
