@echo off
rem Registers brushwic.dll, the file beside this one, so that Explorer shows
rem thumbnails of brush files and programs that read pictures through
rem Windows' imaging component open them. From an administrator's Command
rem Prompt it registers for every user of the computer; otherwise for you
rem alone, which needs no administrator. unregister.cmd undoes it.
setlocal
set "dll=%~dp0brushwic.dll"
if not exist "%dll%" (
    echo register.cmd: %dll% is missing: keep register.cmd beside brushwic.dll 1>&2
    set status=1
    goto end
)
rem "net session" succeeds only with an administrator's rights.
net session >nul 2>&1
if %errorlevel% equ 0 (
    regsvr32 /s "%dll%"
    if errorlevel 1 goto failed
    echo Brush files are registered for every user of this computer.
) else (
    regsvr32 /s /n /i:user "%dll%"
    if errorlevel 1 goto failed
    echo Brush files are registered for you. To register them for every user,
    echo run register.cmd from an administrator's Command Prompt.
)
echo Explorer shows their thumbnails once its windows are opened again.
set status=0
goto end

:failed
echo register.cmd: regsvr32 could not register %dll% 1>&2
set status=1

:end
rem Started by a double-click, the window would close before the message
rem could be read.
echo %cmdcmdline% | find /i "%~0" >nul
if not errorlevel 1 pause
exit /b %status%
