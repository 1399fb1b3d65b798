#include "client_protocol.hpp"

#include "protocol_link.hpp"
#include "spi_transfer.hpp"

std::uint8_t transaction_id = 0;

namespace {

// The tool's handle: its device at the tool's clock, with the process-wide id.
spi_link tool_link(std::int32_t device)
{
    return link_on(device, SPI_SPEED_HZ, transaction_id);
}

// The tool's functions fail with -1: the result of a refused request, of a rejected answer and
// of a synchronisation that gives up alike.
std::int32_t tool_result(std::int32_t result)
{
    return result < 0 ? -1 : result;
}

} // namespace

std::int32_t cmd_flush(std::int32_t device)
{
    const spi_link link = tool_link(device);
    return tool_result(link_flush(&link));
}

std::int32_t send_cmd(std::int32_t device, std::uint8_t code, std::uint8_t parameter)
{
    spi_link link = tool_link(device);
    const std::int32_t result = link_cmd(&link, code, parameter);
    transaction_id = link.next_id;
    return tool_result(result);
}

std::int32_t send_chunk(std::int32_t device, const std::uint8_t* data, std::uint8_t length_code)
{
    spi_link link = tool_link(device);
    const std::int32_t result = link_chunk(&link, data, length_code);
    transaction_id = link.next_id;
    return tool_result(result);
}

std::int32_t wait4buffers(std::int32_t device)
{
    spi_link link = tool_link(device);
    const std::int32_t result = link_wait(&link);
    transaction_id = link.next_id;
    return tool_result(result);
}

std::int32_t reset_client(std::int32_t device)
{
    spi_link link = tool_link(device);
    const std::int32_t result = link_start(&link);
    transaction_id = link.next_id;
    return tool_result(result);
}
