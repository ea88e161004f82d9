# The tests that take more than about 2 s, whatever their tier: `ctest -LE slow` leaves them out.
# ctest adds a label to those a test has already; a name that no test has (a test this build
# leaves out: no clang, no DOSBox, no ser2net) is passed over.
set_tests_properties(
  # whole sessions of the real programs, and the Python drivers of many
  reliability_hostile_host reliability_telnet_peer reliability_soak reliability_files
  host_operator host_noisy_line
  UnsafeNames.AreRefusedByTheTerminalBothWays
  Ansi.ALoginShellThroughSocatGivesAPromptRunsACommandAndDoesNotLoop
  Transfers/WholeFile.ArrivesByteForByte/DownloadSimpleLose
  Abort.EscDuringADownloadSendsFailureA
  Lines.TheTextSessionOnATtyLine
  Doubts/Handshake.NoRequestWithoutEveryReply/NoEnqReply
  Doubts/Handshake.NoRequestWithoutEveryReply/WrongIdentification
  Steps/HandshakeFault.EveryTransferStillArrivesWhole/LostEnq
  Steps/HandshakeFault.EveryTransferStillArrivesWhole/LostEnqReply
  Steps/HandshakeFault.EveryTransferStillArrivesWhole/LostEnqBeforeTheQuery
  Steps/HandshakeFault.EveryTransferStillArrivesWhole/LostEnqWithoutQuickB
  NetworkLines/ThroughSer2net.EveryByteValueArrivesBothWays/Raw
  NetworkLines/ThroughSer2net.EveryByteValueArrivesBothWays/Telnet
  NetworkLines/ThroughSer2net.EveryByteValueArrivesBothWays/Rfc2217
  HostLoops.AShellsPromptIsNotAnsweredInEitherMode
  HostLoops.TheQuitKeyIsSeenWhileAHostThatReadsNothingFloodsEnq
  Measure.AnIdleTerminalUsesUnderOnePercentOfACore
  Handshake.TheSettlingPacketPassesBothChecks
  Reconnect.ALineLostInAnExchangeEndsItAndIsTakenBackAfter
  # KIVO.COM in DOSBox
  dos_kivo_session dos_kivo_session_faults_stack_depth dos_kivo_session_slow_cpu dos_idle_halts
  # bounded runs of a fixed length
  protocol_fuzz entry_fuzz telnet_fuzz ansi_fuzz bench_quick bench_telnet_quick
  PROPERTIES LABELS slow)
