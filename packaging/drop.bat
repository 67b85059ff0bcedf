@echo off
rem Drop containers (such as game.cob) on Tamlix-extract.bat, and the
rem payload of each is written beside it, under its name with .bas for its
rem extension (game.bas).  Drop the edited payloads (game.bas) on
rem Tamlix-pack.bat, and each is packed with the container of its name
rem beside it into a new container (game.cob.cob).  The two are this file,
rem each with its job set below.  A payload file that is there already is
rem never extracted over, as it may hold edits, and a container dropped to
rem be packed is refused, each with a line that says why.  The window
rem stays open until a key is pressed.  The status is that of the last
rem file that failed: Tamlix.exe's, or -1 where this file refused it, and
rem -1 where no file was dropped, as Tamlix.exe's with no names.
setlocal EnableExtensions DisableDelayedExpansion
set "job=@JOB@"
set "tool=%~dp0Tamlix.exe"
set "self=%~nx0"
set "status=0"
set "explorer="
set given=%*
call :messages
call :explorer_names
if defined names goto explorer
if not defined given goto usage

rem A name is set in quotes and used in quotes only, and cmd puts a
rem variable's value in after it has read the line: an ampersand, caret,
rem percent sign, exclamation mark or bracket in a name stays as it is.
:next
set "name=%~1"
if not defined name goto end
call :%job%
shift
goto next

:explorer
setlocal EnableDelayedExpansion
for /f "delims=" %%L in ("!names!") do (
    endlocal
    set "explorer=1"
    for %%F in (%%L) do (
        set "name=%%~F"
        call :%job%
    )
)
goto end

:usage
if "%job%"=="pack" (set "usage=%m_usage_pack%") else set "usage=%m_usage_extract%"
echo %usage%
set "status=-1"

:end
pause
if defined explorer exit %status%
exit /b %status%

rem The container's payload goes to the name with .bas for its extension.
:extract
if not defined name exit /b
for %%N in ("%name%") do (
    set "name=%%~fN"
    set "payload=%%~dpnN.bas"
)
if exist "%payload%" goto extract_kept
"%tool%" "%name%" "%payload%"
if not "%errorlevel%"=="0" set "status=%errorlevel%"
echo.
exit /b
:extract_kept
for %%P in ("%payload%") do echo %m_kept%%%~P%m_kept_end%
echo %m_kept_how%
echo.
set "status=-1"
exit /b

rem The payload is packed with the container of its name, .cob.
:pack
if not defined name exit /b
for %%N in ("%name%") do (
    set "name=%%~fN"
    set "template=%%~dpnN.cob"
    set "extension=%%~xN"
)
if /i "%extension%"==".cob" goto pack_container
"%tool%" "%template%" "%name%" -c
if not "%errorlevel%"=="0" set "status=%errorlevel%"
echo.
exit /b
:pack_container
for %%P in ("%name%") do echo %m_container%%%~P%m_container_end%
echo %m_container_how%
echo.
set "status=-1"
exit /b

rem Explorer starts cmd /c ""this file" names" for a drop, and quotes a
rem name only where it holds a blank.  cmd then takes an ampersand in an
rem unquoted name for the end of a command, drops a caret and puts in the
rem value of a variable named between percent signs, and this file gets
rem the names changed or cut short.  Where they differ from the names on
rem that command line, those are taken, and the window is closed at the
rem end by exit, before cmd would run what followed such an ampersand.
:explorer_names
set "names="
setlocal EnableDelayedExpansion
set "line=!cmdcmdline!"
if not defined line (endlocal & exit /b)
set "tail=!line:*%self%" =!"
if "!tail!"=="!line!" (endlocal & exit /b)
set "quote=""
if not "!tail:~-1!"=="!quote!" (endlocal & exit /b)
set "tail=!tail:~0,-1!"
if "!tail!"=="!given!" (endlocal & exit /b)
for /f "delims=" %%T in ("!tail!") do (
    endlocal
    set "names=%%T"
)
exit /b

rem cmd reads this file in the console's code page, a line at a time as it
rem runs it: the Chinese messages are in GBK and set where that page is
rem 936, and the English ones elsewhere.  Neither holds a character that
rem cmd would read as its own, as they are echoed as they stand.
:messages
set "page="
for /f "tokens=*" %%A in ('chcp') do set "page=%%A"
for %%W in (%page%) do set "page=%%~nW"
if "%page%"=="936" goto messages_zh
set "m_usage_extract=Drop containers, such as game.cob, on Tamlix-extract.bat: the payload of each is written beside it, as game.bas. Several may be dropped at once."
set "m_usage_pack=Drop edited payloads, such as game.bas, on Tamlix-pack.bat: each is packed with the container of its name beside it, game.cob, into game.cob.cob. Several may be dropped at once."
set "m_kept=Not extracted: "
set "m_kept_end= is there already and may hold edits; it is left as it is."
set "m_kept_how=To pack it, drop it on Tamlix-pack.bat; to extract again, move or rename it first."
set "m_container=Not packed: "
set "m_container_end= is a container."
set "m_container_how=Drop the payload extracted from it, such as game.bas, on Tamlix-pack.bat."
exit /b
:messages_zh
set "m_usage_extract=把容器文件（例如 game.cob）拖到 Tamlix-extract.bat 上，就会把其中的游戏数据取出到同一文件夹中的同名 .bas 文件（game.bas）。可以一次拖放几个文件。"
set "m_usage_pack=把修改后的游戏数据文件（例如 game.bas）拖到 Tamlix-pack.bat 上，就会把它和同一文件夹中的同名容器（game.cob）打包成新容器 game.cob.cob。可以一次拖放几个文件。"
set "m_kept=没有取出："
set "m_kept_end= 已经存在，其中可能有修改，保持不变。"
set "m_kept_how=要打包它，就把它拖到 Tamlix-pack.bat 上；要重新取出，先把它移走或改名。"
set "m_container=没有打包："
set "m_container_end= 是容器。"
set "m_container_how=请把从中取出的游戏数据文件（例如 game.bas）拖到 Tamlix-pack.bat 上。"
exit /b
