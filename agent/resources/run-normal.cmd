@ECHO OFF
IF EXIST "%~dp0PostScript\RUN.cmd" (
  PUSHD "%~dp0PostScript"
  CALL RUN.cmd
  POPD
)
IF EXIST "%systemdrive%\Cutover-PostScript\RUNONCE.cmd" (
  PUSHD "%systemdrive%\Cutover-PostScript"
  CALL RUNONCE.cmd
  POPD
)
ipconfig /all
