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
    exit /b 1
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
exit /b 0

:failed
echo register.cmd: regsvr32 could not register %dll% 1>&2
exit /b 1
