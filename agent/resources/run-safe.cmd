
IF EXIST %~dp0PostScript\RUN-SAFE.cmd (
%~dp0PostScript\RUN-SAFE.cmd
)