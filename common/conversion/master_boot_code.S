# The code at the start of an MBR disk (bytes 0 to 439 of sector 0), run by
# a BIOS that has loaded sector 0 at 0000:7C00 with the drive number in DL.
#
# It moves itself to 0000:0600, takes the one partition entry marked active
# (0x80; every other entry 0), reads that partition's first sector to
# 0000:7C00 (int 13h extended read when the BIOS offers it, otherwise a CHS
# read at the geometry the BIOS reports, five tries each with a reset in
# between), checks its 55 AA signature and jumps to it with DL as the BIOS
# gave it and DS:SI at the partition's entry. On failure it prints one of
# its three messages and halts: "Invalid partition table" (no entry active,
# more than one, or a mark other than 0 or 0x80), "Error loading operating
# system" (the read failed, or the sector lies past what CHS can address),
# "Missing operating system" (the sector read has no signature).
#
# Assembled on its own (as --32, objcopy -O binary): the section starts at 0
# and every address in the moved copy is written as (label - start + BASE),
# a constant the assembler resolves. Needs a 386 (32-bit arithmetic).

        .code16
        .set    BASE, 0x0600            # where the code runs once moved
        .set    LOAD, 0x7C00            # where the BIOS put it, and where the boot sector goes
        .set    TABLE, BASE + 0x1BE     # the four partition entries of the moved copy
        .set    TRIES, 5

        .text
        .globl  start
start:
        cli
        xorw    %ax, %ax
        movw    %ax, %ss
        movw    $LOAD, %sp
        movw    %ax, %ds
        movw    %ax, %es
        sti
        cld
        movw    $LOAD, %si
        movw    $BASE, %di
        movw    $256, %cx
        rep movsw
        ljmp    $0, $(moved - start + BASE)

moved:
        # Exactly one entry 0x80, the others 0.
        movw    $TABLE, %bx
        xorw    %bp, %bp
        movw    $4, %cx
scan:
        movb    (%bx), %al
        testb   %al, %al
        jz      next
        cmpb    $0x80, %al
        jne     invalid
        testw   %bp, %bp
        jnz     invalid
        movw    %bx, %bp
next:
        addw    $16, %bx
        loop    scan
        testw   %bp, %bp
        jz      invalid

        # BP: the active entry; DL stays the drive throughout (saved where a
        # BIOS call returns something else in it).
        movw    $TRIES, %di
        movb    $0x41, %ah              # extensions present?
        movw    $0x55AA, %bx
        pushw   %dx
        int     $0x13
        popw    %dx
        jc      chs
        cmpw    $0xAA55, %bx
        jne     chs
        testb   $1, %cl                 # packet calls supported
        jz      chs

extended:
        pushl   $0                      # LBA, high half
        pushl   8(%bp)                  # LBA, low half (SS = DS = 0)
        pushw   $0                      # buffer segment
        pushw   $LOAD                   # buffer offset
        pushw   $1                      # one sector
        pushw   $0x0010                 # packet size 16, reserved 0
        movw    %sp, %si
        movb    $0x42, %ah
        int     $0x13
        leaw    16(%si), %sp
        jnc     loaded
        call    reset
        jnz     extended
        jmp     error

chs:
        # The drive's geometry, then sector, head and cylinder of the LBA.
        pushw   %dx
        pushw   %di
        movb    $0x08, %ah
        int     $0x13
        popw    %di
        jc      chs_error
        movb    %cl, %al
        andl    $0x3F, %eax             # sectors per track
        jz      chs_error
        movl    %eax, %ebx
        movzbl  %dh, %ecx
        incl    %ecx                    # heads
        popw    %dx
        xorw    %ax, %ax
        movw    %ax, %es                # int 13h function 8 may set ES:DI
        movl    8(%bp), %eax
        pushw   %dx
        xorl    %edx, %edx
        divl    %ebx                    # EAX: tracks, EDX: sector - 1
        movw    %dx, %si
        incw    %si
        xorl    %edx, %edx
        divl    %ecx                    # EAX: cylinder, EDX: head
        cmpl    $1023, %eax
        ja      chs_error
        movb    %dl, %dh                # head
        popw    %cx
        movb    %cl, %dl                # drive
        shlb    $6, %ah                 # cylinder bits 8 and 9 ...
        movw    %si, %cx
        orb     %ah, %cl                # ... above the sector number
        movb    %al, %ch                # cylinder, low 8 bits
chs_read:
        movw    $0x0201, %ax
        movw    $LOAD, %bx
        pushw   %cx
        int     $0x13
        popw    %cx
        jnc     loaded
        call    reset
        jnz     chs_read
        jmp     error
chs_error:
        jmp     error

loaded:
        cmpw    $0xAA55, LOAD + 510
        jne     missing
        movw    %bp, %si
        ljmp    $0, $LOAD

# Resets the drive; ZF set once the tries are used up.
reset:
        xorb    %ah, %ah
        int     $0x13
        decw    %di
        ret

invalid:
        movw    $(invalid_text - start + BASE), %si
        jmp     say
error:
        movw    $(error_text - start + BASE), %si
        jmp     say
missing:
        movw    $(missing_text - start + BASE), %si
say:
        lodsb
        testb   %al, %al
        jz      stop
        movb    $0x0E, %ah
        movw    $0x0007, %bx
        int     $0x10
        jmp     say
stop:
        sti                             # halted with interrupts on: the
        hlt                             # BIOS keeps its screen and keyboard
        jmp     stop

invalid_text:
        .asciz  "Invalid partition table"
error_text:
        .asciz  "Error loading operating system"
missing_text:
        .asciz  "Missing operating system"

        # Zeros up to the disk signature; longer code stops the assembler
        # ("attempt to move .org backwards").
        .org    440
