@echo off
rem Removes what register.cmd registered: from an administrator's Command
rem Prompt the registration for every user, otherwise yours. Then
rem brushwic.dll may be deleted.
setlocal
set "dll=%~dp0brushwic.dll"
if not exist "%dll%" (
    echo unregister.cmd: %dll% is missing: keep unregister.cmd beside brushwic.dll 1>&2
    set status=1
    goto end
)
net session >nul 2>&1
if %errorlevel% equ 0 (
    regsvr32 /s /u "%dll%"
    if errorlevel 1 goto failed
    echo Brush files are no longer registered for every user of this computer.
) else (
    regsvr32 /s /u /n /i:user "%dll%"
    if errorlevel 1 goto failed
    echo Brush files are no longer registered for you.
)
set status=0
goto end

:failed
echo unregister.cmd: regsvr32 could not unregister %dll% 1>&2
set status=1

:end
rem Started by a double-click, the window would close before the message
rem could be read.
echo %cmdcmdline% | find /i "%~0" >nul
if not errorlevel 1 pause
exit /b %status%
